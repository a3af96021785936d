/* hostline.cpp - host lines and enhanced status codes (see hostline.h). */
#include "config/hostline.h"

#include <cstring>

#include "config/master.h"
#include "core/blanks.h"
#include "core/numbers.h"
#include "core/vstring.h"

namespace {
// Position bits of getnum that forbid signs and the radix form.
constexpr int32_t NO_SIGNS = 512;
constexpr int32_t NO_RADIX = 1024;

// Reads one number ending at `stop` (or, when `end_ok`, at the end of the text) from *pos.
bool part(const vstring *in, int32_t *pos, char stop, bool end_ok, int32_t *value) {
    const orve::byte_set terms = orve::byte_set_of(std::string_view(&stop, 1));
    int32_t p = *pos | NO_SIGNS | NO_RADIX;
    int32_t v = 0;
    if (!getnum(in, &p, &v, terms)) return false;
    const bool at_stop = p >= 2 && p - 2 < in->length && in->body[p - 2] == stop;
    const bool at_end = p > in->length;
    if (!at_stop && !(end_ok && at_end)) return false;
    *pos = p;
    *value = v;
    return true;
}
} // namespace

bool mm_parse_host_line(bigvstring *line, vstring *left, vstring *right, bool rest) {
    bigcompress_blanks(line, line);
    right->length = 0;
    left->length = 0;
    if (line->length > 0 && mm_master_table &&
        mm_char_set_has(mm_master_table->comment_chars, static_cast<unsigned char>(line->body[0]))) {
        left->length = -1;
        return true;
    }
    // The length as the counted-string rules read it (0 for a negative word, at most the
    // capacity): the searches below never run past the body.
    const int32_t length = orve::cs_len(line);
    const char *blank = static_cast<const char *>(std::memchr(line->body, ' ', static_cast<size_t>(length)));
    const int32_t first = blank ? static_cast<int32_t>(blank - line->body) : length;
    orve::cs_set(left, line->body, first);
    bool whole = first <= vstring::capacity;
    if (blank == nullptr) return whole;
    const char *after = blank + 1;
    const int32_t left_over = length - first - 1;
    int32_t n = left_over;
    if (!rest) {
        const char *next = static_cast<const char *>(std::memchr(after, ' ', static_cast<size_t>(left_over)));
        if (next) n = static_cast<int32_t>(next - after);
    }
    orve::cs_set(right, after, n);
    return whole && n <= vstring::capacity;
}

bool mm_status_string_to_value(mm_status_value *status_value, const vstring *instr) {
    int32_t pos = 1, c = 0, s = 0, d = 0;
    if (!part(instr, &pos, '.', false, &c) || (c != 2 && c != 4 && c != 5)) return false;
    if (!part(instr, &pos, '.', false, &s) || s > MM_STATUS_PART_MAX) return false;
    if (!part(instr, &pos, ' ', true, &d) || d > MM_STATUS_PART_MAX) return false;
    *status_value = {c, s, d};
    return true;
}
