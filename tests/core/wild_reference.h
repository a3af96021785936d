/* wild_reference.h - a plain backtracking matcher over compiled wildcard elements, for
 * differential tests and fuzzing of pattern_match_wild.
 *
 * It follows the element rules literally and prunes nothing: a recursion over the elements in
 * which every wildcard tries its lengths in its kind's order (longest first for -2, -4, -5 and
 * -10, shortest first for -6 and -7). It does not use the compiled req/reps bound either, so
 * agreeing with it also shows that the bound only skips lengths that cannot succeed.
 * Exponential in the number of wildcards: small inputs only. IPv6 terms (-9) are not handled
 * (uses_ip6() tells callers to skip such patterns); IPv4 terms are read as the library reads
 * targets: digits and dots, octets modulo 256, a fourth "." failing the read.
 */
#ifndef ORVE_TESTS_WILD_REFERENCE_H
#define ORVE_TESTS_WILD_REFERENCE_H

#include "core/wild.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wild_reference {

struct outcome {
    bool matched = false;
    std::vector<std::string> saved;
};

class reference_matcher {
  public:
    reference_matcher(const match_wild_element *lpat, int32_t first, int32_t last, const char *ltar,
                      int32_t llength, const char *tar, int32_t toffset)
        : el_(lpat), first_(first), last_(last), t_(reinterpret_cast<const unsigned char *>(ltar)),
          tar_(tar), base_(toffset), end_(toffset + llength) {}

    outcome run() {
        outcome o;
        o.matched = step(first_, base_ + 1);
        if (o.matched)
            for (const entry &e : stack_)
                if (e.save)
                    o.saved.emplace_back(tar_ + e.ts - 1,
                                         static_cast<size_t>(e.l > 256 ? 256 : e.l));
        return o;
    }

  private:
    struct entry {
        int32_t ps, ts, l, save;
    };

    const match_wild_element &at(int32_t k) const { return el_[k - 1]; }
    unsigned char ch(int32_t pos) const { return t_[pos - 1]; }
    static bool member(const match_wild_element &e, unsigned char c) {
        return (e.u.cset[c / 8] & (1u << (c % 8))) != 0;
    }

    // Reads a dotted IPv4 address at positions p .. limit; false when nothing is read or a fifth
    // octet begins.
    bool read_ip4(int32_t p, int32_t limit, int32_t &len, uint32_t &addr) const {
        uint32_t oct[4] = {0, 0, 0, 0};
        int dots = 0;
        int32_t q = p;
        while (q <= limit && ((ch(q) >= '0' && ch(q) <= '9') || ch(q) == '.')) {
            if (ch(q) == '.') {
                if (++dots == 4) return false;
            } else {
                oct[dots] = (oct[dots] * 10 + (ch(q) - '0')) % 256;
            }
            ++q;
        }
        len = q - p;
        addr = oct[0] << 24 | oct[1] << 16 | oct[2] << 8 | oct[3];
        return len > 0;
    }

    static bool ip4_ok(const match_wild_element &e, uint32_t addr) {
        uint32_t want = uint32_t(e.u.ip4addr[0]) << 16 | e.u.ip4addr[1];
        uint32_t mask = uint32_t(e.u.ip4mask[0]) << 16 | e.u.ip4mask[1];
        return (addr & mask) == (want & mask);
    }

    int32_t next_literal(int32_t k) const {
        if (k + 1 > last_) return -1;
        int32_t c = at(k + 1).ch;
        return c >= 0 && c <= 255 ? c : -1;
    }

    // The lengths element k may take at p, in the order they are tried.
    std::vector<int32_t> lengths(int32_t k, int32_t p) const {
        const match_wild_element &e = at(k);
        int32_t rest = end_ + 1 - p;
        std::vector<int32_t> out;
        if (e.back != 0) {
            size_t n = e.back - 1u;
            if (n >= stack_.size()) return out;
            const entry &ref = stack_[n];
            int32_t l = ref.l;
            if (l > rest) return out;
            for (int32_t j = 0; j < l; ++j)
                if (ch(p + j) != ch(ref.ts + j)) return out;
            bool ok = true;
            switch (e.ch) {
            case wild_any_char:
                ok = l == 1;
                break;
            case wild_class_char:
                ok = l == 1 && member(e, ch(p));
                break;
            case wild_class_run:
            case wild_class_run_short:
                for (int32_t j = 0; j < l; ++j) ok = ok && member(e, ch(p + j));
                break;
            case wild_up_to_literal: {
                int32_t lit = next_literal(k);
                ok = lit >= 0;
                for (int32_t j = 0; ok && j < l; ++j) ok = ch(p + j) != lit;
                break;
            }
            case wild_ip4: {
                int32_t len;
                uint32_t addr;
                ok = read_ip4(p, p + l - 1, len, addr) && ip4_ok(e, addr);
                break;
            }
            case wild_any_string:
            case wild_any_string_short:
            case wild_absorbed_string:
                break;
            default:
                ok = false;
            }
            if (ok) out.push_back(l);
            return out;
        }
        switch (e.ch) {
        case wild_any_char:
            if (rest >= 1) out.push_back(1);
            break;
        case wild_class_char:
            if (rest >= 1 && member(e, ch(p))) out.push_back(1);
            break;
        case wild_any_string:
            for (int32_t l = rest; l >= 0; --l) out.push_back(l);
            break;
        case wild_any_string_short:
            for (int32_t l = 0; l <= rest; ++l) out.push_back(l);
            break;
        case wild_absorbed_string:
            out.push_back(0);
            break;
        case wild_class_run:
        case wild_class_run_short: {
            int32_t run = 0;
            while (run < rest && member(e, ch(p + run))) ++run;
            for (int32_t l = 0; l <= run; ++l) out.push_back(e.ch == wild_class_run ? run - l : l);
            break;
        }
        case wild_up_to_literal: {
            int32_t lit = next_literal(k);
            if (lit < 0) break;
            for (int32_t l = 0; l < rest; ++l)
                if (ch(p + l) == lit) {
                    out.push_back(l);
                    break;
                }
            break;
        }
        case wild_ip4: {
            int32_t len;
            uint32_t addr;
            if (read_ip4(p, end_, len, addr) && ip4_ok(e, addr))
                for (int32_t l = len; l >= 0; --l) out.push_back(l);
            break;
        }
        default:
            break;
        }
        return out;
    }

    bool step(int32_t k, int32_t p) {
        if (k > last_) return p == end_ + 1;
        const match_wild_element &e = at(k);
        if (e.ch >= 0) return e.ch <= 255 && p <= end_ && ch(p) == e.ch && step(k + 1, p + 1);
        for (int32_t l : lengths(k, p)) {
            stack_.push_back(entry{k, p, l, e.save});
            if (step(k + 1, p + l)) return true;
            stack_.pop_back();
        }
        return false;
    }

    const match_wild_element *el_;
    int32_t first_, last_;
    const unsigned char *t_;
    const char *tar_;
    int32_t base_, end_;
    std::vector<entry> stack_;
};

inline bool uses_ip6(const match_wild_element *lpat, int32_t first, int32_t last) {
    for (int32_t k = first; k <= last; ++k)
        if (lpat[k - 1].ch == wild_ip6) return true;
    return false;
}

inline outcome reference_match(const match_wild_element *lpat, int32_t first, int32_t last,
                               const char *ltar, int32_t llength, const char *tar,
                               int32_t toffset) {
    return reference_matcher(lpat, first, last, ltar, llength, tar, toffset).run();
}

} // namespace wild_reference

#endif
