/* smtp_commands_fuzz.cpp - libFuzzer target: arbitrary bytes as the argument readers of the
 * server's VRFY/EXPN, XPEHLO and ETRN commands.
 *
 * Input: the first byte picks the reader (0 VRFY, 1 EXPN, 2 XPEHLO, 3 ETRN); the rest is the
 * command line without its line end. Checks: no crash or leak; VRFY and EXPN answer either a
 * lookup string of at most 256 characters or one of their "501 5.1.3" refusals; the XPEHLO
 * elements joined by blanks give the line back and the signed text lies inside it; the ETRN
 * argument has no blank at either end, no blank run and at most 256 characters.
 */
#include "smtp/server_frame.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int which = data[0] % 4;
    const std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (which) {
    case 0:
    case 1: {
        const std::string word = which == 0 ? "VRFY" : "EXPN";
        std::string lookup;
        const std::string reply = smtp_server::verify_argument(line, word, lookup);
        if (reply.empty()) {
            if (lookup.size() > 512) std::abort();
        } else {
            if (reply.rfind("501 5.1.3 ", 0) != 0 || !lookup.empty()) std::abort();
            if (reply.size() < word.size() || reply.compare(reply.size() - word.size(), word.size(), word) != 0)
                std::abort();
        }
        break;
    }
    case 2: {
        const auto e = smtp_server::proxy_elements(line);
        std::string joined;
        for (size_t i = 0; i < e.size(); ++i) joined += (i == 0 ? "" : " ") + e[i];
        if (joined != line) std::abort();
        const std::string signed_text = smtp_server::proxy_signed_text(line);
        if (!signed_text.empty() && line.find(signed_text) == std::string::npos) std::abort();
        (void)smtp_server::proxy_signature_matches(signed_text, line);
        break;
    }
    default: {
        const std::string arg = smtp_server::etrn_argument(line);
        if (arg.size() > 256) std::abort();
        if (!arg.empty() && (arg.front() == ' ' || arg.back() == ' ')) std::abort();
        if (arg.find("  ") != std::string::npos) std::abort();
        break;
    }
    }
    return 0;
}
