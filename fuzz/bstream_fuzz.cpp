// Fuzz target for the byte-stream line reader, which reads files that callers name (item-list
// submissions and the MTA's programs).
//
// Input: any bytes, written to a private file and read back with bs_bigrtxt until it reports
// the end. The lines must equal those of a plain reference splitter: LF, CR LF and a lone CR end
// a line, each line keeps its first 1024 bytes, and a last line without its end counts when it
// holds anything. The file is also read with bs_rbin in 1024-byte pieces, which must give the
// bytes back unchanged.
#include "os/bstream.h"

#include "core/vstring.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string path;

std::vector<std::string> reference_lines(const uint8_t *d, size_t n) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < n) {
        std::string line;
        bool ended = false;
        while (i < n) {
            char c = static_cast<char>(d[i++]);
            if (c == '\n') {
                ended = true;
                break;
            }
            if (c == '\r') {
                if (i < n && d[i] == '\n') ++i;
                ended = true;
                break;
            }
            if (line.size() < 1024) line += c;
        }
        (void)ended;
        out.push_back(line);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/orve-bstream-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    path = tmpl;
    bs_access(nullptr, false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    vstring name;
    initstrings(&name, path.c_str());
    int ch = 0;
    if (!bs_open_read(&ch, &name, bs_term_none, false)) std::abort();
    std::vector<std::string> got;
    bigvstring line;
    while (bs_bigrtxt(ch, &line))
        got.push_back(std::string(line.body, static_cast<size_t>(line.length)));
    bs_close_read(&ch, false);
    if (got != reference_lines(data, size)) std::abort();

    if (!bs_open_read(&ch, &name, bs_term_none, false)) std::abort();
    std::string bytes;
    while (bs_rbin(ch, &line, 2000)) {
        if (line.length <= 0 || line.length > BS_RBIN_MAX) std::abort();
        bytes.append(line.body, static_cast<size_t>(line.length));
    }
    bs_close_read(&ch, false);
    if (bytes != std::string(reinterpret_cast<const char *>(data), size)) std::abort();
    return 0;
}
