// Fuzz target for the number scanners and formatters.
//
// Input: 4 bytes of position word (start position and option bits), 1 byte selecting the terminator
// set, then the line (cut at 256). Every scanner must keep the position within 1..length + 1
// (option bits aside) and end; values that getnum reads must survive a catinteger/getnum round
// trip, and reals that getreal reads must be finite, within range, and survive catreal/getreal to 8
// digits. The formatters also get raw doubles (NaN, infinities, subnormals) and arbitrary bases and
// pads.
#include "core/numbers.h"

#include "core/vstring.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr orve::byte_set term_sets[4] = {orve::byte_set{}, orve::byte_set_of(" "),
                                         orve::byte_set_of(",; \t"),
                                         orve::byte_set_of("%-+._eE0123456789")};

void check_pos(int32_t pos, const vstring &line) {
    if (pos < 1 || pos > line.length + 1) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    int32_t word;
    std::memcpy(&word, data, 4);
    const orve::byte_set &terms = term_sets[data[4] & 3];
    vstring line;
    initstring(&line, reinterpret_cast<const char *>(data + 5),
               static_cast<int32_t>(size - 5 > 256 ? 256 : size - 5));

    // getnum with the option bits of the position word.
    const int32_t start = 1 + (word & 511) % (line.length + 1);
    int32_t pos = start | (word & (512 | 1024));
    int32_t num = 0;
    bool ok = getnum(&line, &pos, &num, terms);
    check_pos(pos, line);
    if (ok) {
        vstring text;
        text.length = 0;
        catinteger(&text, num, 10, 0);
        int32_t p = 1, again = 0;
        if (!getnum(&text, &p, &again, orve::byte_set{}) || again != num) std::abort();
    }

    // getreal from the same start.
    pos = start;
    double real = 0;
    ok = getreal(&line, &pos, &real, terms);
    check_pos(pos, line);
    if (ok) {
        if (!std::isfinite(real) || std::fabs(real) > 1.71e38) std::abort();
        double mag = std::fabs(real);
        if (mag > 1e-36 && mag < 1e37) {
            vstring text;
            text.length = 0;
            catreal(&text, &real, 8, 1, 4);
            int32_t p = 1;
            double again = 0;
            if (!getreal(&text, &p, &again, orve::byte_set{})) std::abort();
            if (std::fabs(again - real) > 1e-7 * mag) std::abort();
        }
    }

    // getstr walks the whole line word by word and ends.
    pos = 1;
    vstring w;
    for (int k = 0; k < 300 && pos <= line.length; ++k) {
        int32_t before = pos;
        getstr(&line, &pos, &w, terms);
        check_pos(pos, line);
        if (pos <= before) std::abort();
        if (w.length < 0 || w.length > 256) std::abort();
    }

    // Formatters on raw bits of the input.
    if (size >= 5 + 8 + 12) {
        double x;
        std::memcpy(&x, data + 5, 8);
        int32_t args[3];
        std::memcpy(args, data + 13, 12);
        vstring out;
        out.length = 0;
        catreal(&out, &x, args[0], args[1], args[2]);
        if (out.length < 0 || out.length > 256) std::abort();
        bigvstring big;
        big.length = 0;
        bigcatreal(&big, &x, args[0] & 63, args[1] & 31, args[2] & 63);
        out.length = 0;
        catinteger(&out, args[0], args[1], args[2]);
        catunsigned(&out, static_cast<uint32_t>(args[0]), args[1], args[2]);
        if (out.length < 0 || out.length > 256) std::abort();
        bigcatinteger(&big, args[2], args[0], args[1]);
        if (big.length < 0 || big.length > 1024) std::abort();
    }
    return 0;
}
