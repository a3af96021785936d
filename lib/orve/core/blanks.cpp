/* blanks.cpp - collapsing and trimming white space; removing and collecting comments.
 *
 * Each operation is one pass over its input through a small state machine that emits into a
 * private buffer (a counted string of the output's capacity, or a long_value_builder), which
 * is copied to the output at the end; the output may therefore be the input. Input lengths are
 * clamped to the type's capacity before any read.
 *
 * compress_blanks and bigcompress_blanks instead write straight into the output, since their
 * output never runs ahead of the input. They read 8 bytes as one word, find its blanks and
 * TABs with word arithmetic, and store each byte while advancing the output only over the kept
 * ones (no branch per byte); a word that keeps all 8 is stored whole. Trap: output bytes
 * between the new length and the input's length are left unspecified.
 */
#include "core/blanks.h"

#include "core/longvalue.h"
#include "core/vstring.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

using namespace orve;

namespace {

// Collapses white space: nothing before the first word, one blank between words, nothing after
// the last one.
class blank_collapser {
  public:
    template <class Emit> void feed(char c, Emit &&emit) {
        if (!orve::is_white(c)) {
            if (state_ == seen) emit(' ');
            state_ = not_seen;
            emit(c);
        } else if (state_ == not_seen) {
            state_ = seen;
        }
    }

  private:
    enum { starting, not_seen, seen } state_ = starting;
};

// Masks over 8 bytes read as one little-endian word: one in each byte, the low 7 bits of each
// byte, the high bit of each byte.
constexpr uint64_t word_ones = 0x0101010101010101ull;
constexpr uint64_t word_low7 = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t word_high = 0x8080808080808080ull;
constexpr int32_t word_bytes = 8;

// 1 in the low bit of each byte of w that is 0, else 0 (exact, no borrows between bytes).
constexpr uint64_t zero_bytes(uint64_t w) {
    return (~(((w & word_low7) + word_low7) | w) & word_high) >> 7;
}

// Stores the first `count` bytes of `bytes` at dst[k...], advancing k over those whose bit in
// `keep` (the low bit of each byte) is set.
inline void store_kept(uint64_t bytes, uint64_t keep, int32_t count, char *dst, int32_t &k) {
    for (int32_t j = 0; j < count; ++j) {
        dst[k] = static_cast<char>(bytes >> (8 * j));
        k += static_cast<int32_t>((keep >> (8 * j)) & 1);
    }
}

// The 8 bytes of w after one more run of the collapse, written at dst[k...]: each byte is
// stored and kept when it is not white space or starts a run of it (a run then stands as one
// blank). prev_white holds whether the byte before w was white space (true at the start of
// the text, so that leading white space goes). Stores land at or before the byte being
// handled, so dst may be the input. Only the first `count` bytes are handled.
inline void collapse_word(uint64_t w, int32_t count, char *dst, int32_t &k, uint64_t &prev_white) {
    const uint64_t white = zero_bytes(w ^ (word_ones * ' ')) | zero_bytes(w ^ (word_ones * '\t'));
    const uint64_t before_white = (white << 8) | prev_white;
    const uint64_t keep = (~white & word_ones) | (white & ~before_white);
    const uint64_t blanked = (w & ~(white * 0xFF)) | (white * ' ');
    // The constant count of a whole word lets the byte loop unroll.
    if (count == word_bytes && keep == word_ones) {
        std::memcpy(dst + k, &blanked, word_bytes);
        k += word_bytes;
    } else if (count == word_bytes) {
        store_kept(blanked, keep, word_bytes, dst, k);
    } else {
        store_kept(blanked, keep, count, dst, k);
    }
    prev_white = (white >> (8 * (count - 1))) & 1;
}

// Collapses n bytes of src into dst, which may be src itself; returns the output length.
// Every store lands at or before the byte being handled, so no unread input is overwritten and
// nothing is written at or past n.
int32_t collapse_blanks(const char *src, int32_t n, char *dst) {
    int32_t i = 0, k = 0;
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t prev_white = 1;
        for (; i + word_bytes <= n; i += word_bytes) {
            uint64_t w;
            std::memcpy(&w, src + i, word_bytes);
            collapse_word(w, word_bytes, dst, k, prev_white);
        }
        if (i < n) {
            uint64_t w = 0;
            std::memcpy(&w, src + i, static_cast<size_t>(n - i));
            collapse_word(w, n - i, dst, k, prev_white);
        }
        // A trailing run of white space left one blank at the end.
        if (k > 0 && prev_white != 0) --k;
    } else {
        blank_collapser st;
        for (; i < n; ++i) st.feed(src[i], [&](char c) { dst[k++] = c; });
    }
    return k;
}

template <int C>
void compress_blanks_in(const orve_counted_string<C> *in, orve_counted_string<C> *out) {
    const int32_t n = cs_len(in);
    out->length = collapse_blanks(in->body, n, out->body);
}

template <int C> void trim(orve_counted_string<C> *s) {
    int32_t n = cs_len(s);
    while (n > 0 && orve::is_white(s->body[n - 1])) --n;
    s->length = n;
}

template <int C> bool skip_white(const orve_counted_string<C> *line, int32_t *pos) {
    int32_t len = cs_len(line);
    int32_t p = *pos;
    if (p < 1) return false; // not a position in the text; nothing to read
    if (p <= len && orve::is_white(line->body[p - 1])) {
        while (p <= len && orve::is_white(line->body[p - 1])) ++p;
        *pos = p;
    }
    return p <= len;
}

// The state shared by the comment operations.
struct comment_state {
    int32_t depth = 0;
    bool quoted = false;
    bool escaped = false;

    // One character of comment removal; emit receives what stays in the text. Returns true
    // when the character was a ")" that closed the outermost comment.
    template <class Emit> bool step(char c, Emit &&emit) {
        if (escaped) {
            escaped = false;
            if (depth == 0) emit(c);
        } else if (c == '"') {
            if (depth == 0) {
                quoted = !quoted;
                emit(c);
            }
        } else if (c == '(') {
            if (quoted)
                emit(c);
            else
                ++depth;
        } else if (c == ')') {
            if (depth > 0) return --depth == 0;
            emit(c);
        } else if (c == '\\') {
            escaped = true;
            if (depth == 0) emit(c);
        } else if (depth == 0) {
            emit(c);
        }
        return false;
    }
};

template <int C>
void extract_in(const orve_counted_string<C> *in, orve_counted_string<C> *text_out,
                orve_counted_string<C> *comments_out) {
    orve_counted_string<C> text, com;
    text.length = com.length = 0;
    comment_state st;
    auto put = [&](char c) { cs_catchar(st.depth > 0 ? &com : &text, c); };
    int32_t n = cs_len(in);
    for (int32_t i = 0; i < n; ++i) {
        char c = in->body[i];
        if (st.escaped) {
            st.escaped = false;
            put(c);
        } else if (c == '"') {
            if (st.depth == 0) st.quoted = !st.quoted;
            put(c);
        } else if (c == '(') {
            if (st.quoted) {
                put(c);
                continue;
            }
            if (st.depth > 0)
                cs_catchar(&com, '(');
            else if (com.length > 0)
                cs_catchar(&com, ' ');
            ++st.depth;
        } else if (c == ')') {
            if (st.depth >= 2) cs_catchar(&com, ')');
            if (st.depth == 0)
                put(c);
            else
                --st.depth;
        } else if (c == '\\') {
            st.escaped = true;
            put(c);
        } else {
            put(c);
        }
    }
    // Close the unclosed inner levels; the outer parenthesis is never written.
    for (int32_t k = st.depth - 1; k > 0 && com.length < C; --k) cs_catchar(&com, ')');
    if (comments_out) cs_set(comments_out, com.body, com.length);
    cs_set(text_out, text.body, text.length);
}

// Whether a collected comment ("(" and its contents) counts as short.
bool is_short_comment(const vstring &buf) {
    if (buf.length > SHORT_COMMENT_MAX) return false;
    for (int32_t i = 0; i < buf.length; ++i) {
        char c = buf.body[i];
        if (c == ' ' || c == '\t' || c == '@') return false;
    }
    return true;
}

} // namespace

void compress_blanks(const vstring *vs1, vstring *vs2) {
    compress_blanks_in(vs1, vs2);
}
void bigcompress_blanks(const bigvstring *vs1, bigvstring *vs2) {
    compress_blanks_in(vs1, vs2);
}

void bigcompress_blanks_over(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2,
                             bigvstringl **vo2) {
    long_value_builder out;
    blank_collapser st;
    for_each_part(vs1, vo1, [&](const char *p, int32_t n) {
        for (int32_t i = 0; i < n; ++i) st.feed(p[i], [&](char c) { out.put(c); });
    });
    out.finish(vs2, vo2);
}

void trim_blanks(vstring *vs1) {
    trim(vs1);
}
void bigtrim_blanks(bigvstring *vs1) {
    trim(vs1);
}
void hugetrim_blanks(hugevstring *vs1) {
    trim(vs1);
}

bool skipwhitespace(const vstring *line, int32_t *pos) {
    return skip_white(line, pos);
}
bool bigskipwhitespace(const bigvstring *line, int32_t *pos) {
    return skip_white(line, pos);
}

void compress_comments(const vstring *vs1, vstring *vs2) {
    vstring buf;
    buf.length = 0;
    comment_state st;
    int32_t n = cs_len(vs1);
    for (int32_t i = 0; i < n; ++i) st.step(vs1->body[i], [&](char c) { cs_catchar(&buf, c); });
    cs_set(vs2, buf.body, buf.length);
}

void bigcompress_comments(const bigvstring *vs1, const bigvstringl *vo1, bigvstring *vs2,
                          bigvstringl **vo2) {
    const int32_t flags = vs1->length / COMMENT_FLAGS_UNIT;
    // The true length of the input string; vs1 itself is left as it is.
    const int32_t first_len = std::clamp(vs1->length % COMMENT_FLAGS_UNIT, 0, bigvstring::capacity);

    long_value_builder out;
    comment_state st;
    vstring collected; // "(" and the contents of the comment being read, cut at 256
    collected.length = 0;
    auto scan = [&](const char *p, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            char c = p[i];
            bool closed = st.step(c, [&](char k) { out.put(k); });
            if (flags != 0 && st.depth >= 1) cs_catchar(&collected, c);
            if (!closed || collected.length == 0) continue;
            if (collected.length < vstring::capacity) {
                bool is_short = is_short_comment(collected);
                if ((is_short && (flags & KEEP_SHORT_COMMENTS)) ||
                    (!is_short && (flags & KEEP_LONG_COMMENTS))) {
                    out.put(collected.body, collected.length);
                    out.put(')');
                }
            }
            collected.length = 0;
        }
    };
    scan(vs1->body, first_len);
    for_each_part(nullptr, vo1, scan);
    out.finish(vs2, vo2);
}

void extract_comments(const vstring *vs1, vstring *vs2, vstring *vs5) {
    extract_in(vs1, vs2, vs5);
}
void bigextract_comments(const bigvstring *vs1, bigvstring *vs2, bigvstring *vs5) {
    extract_in(vs1, vs2, vs5);
}
