/* cl_parse_fuzz.cpp - libFuzzer target for the command-line parser.
 *
 * The definitions are the parser tests' fixture (every value type, groups, disallows, syntax
 * switches, single-letter qualifiers), compiled once. Input: byte 0 chooses the style (1 to 4,
 * with the bits 32 and 64), the rest is the line. Each run parses, queries every label of the
 * line's verb's syntax with every query, and writes the dump and the usage text to /dev/null.
 * A result is 9, or 128 and more with a text.
 */
#include "cmdline/clparse.h"
#include "core/vstring.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

FILE *null_stream() {
    static FILE *f = std::fopen("/dev/null", "w");
    return f;
}

void load() {
    static bool loaded = false;
    if (loaded) return;
    const char *fixtures = std::getenv("ORVE_FUZZ_FIXTURES");
    std::string file = std::string(fixtures != nullptr ? fixtures : ORVE_FUZZ_FIXTURES) + "/cmdline/parse";
    vstring f{}, o{}, i{};
    orve::cs_sets(&f, file.c_str());
    if (cl_init(&f, &o, &i, 0) != 9) std::abort();
    loaded = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    load();
    if (size < 1) return 0;
    static constexpr int32_t styles[] = {1, 2, 3, 4};
    const int32_t style = styles[data[0] & 3] | (data[0] & 0x60);
    hugevstring line{};
    orve::cs_set(&line, reinterpret_cast<const char *>(data + 1),
                 static_cast<int32_t>(size - 1 > 4096 ? 4096 : size - 1));
    const rp_replyval r = cl_parse(&line, style);
    if (r != 9 && (r < 128 || cl_global_reply.rp_line.length <= 0)) std::abort();
    static const char *const names[] = {"$VERB", "$ROUTINE", "$IMAGE", "P1", "P2", "P1.FAST", "SPEED",
                                        "LOG", "OUT", "NAME", "BARE", "COLOR", "COLOR.GREEN",
                                        "COLOR.GREEN.DARK", "AFTER", "1/AFTER", "COUNT", "A", "B",
                                        "C", "D", "O", "Q", "TURBO", "QUIET", "COLOR.$POSITION"};
    for (const char *n : names) {
        vstring v{};
        bigvstring b{};
        int32_t k = 0;
        cl_present(n);
        for (int i = 0; i < 4; ++i) cl_get_value(n, &v);
        cl_get_int(n, &k);
        cl_bigget_value(n, &b);
    }
    cl_dump(null_stream());
    cl_usage(null_stream());
    return 0;
}
