/* oneshot.cpp - whole values through one stream (encdec_one, hugeencdec_one) and labelled text
 * lines as PostScript program text (vstring_to_ps).
 *
 * encdec_one / hugeencdec_one: the output replaces what follows the first `start` characters
 * of the value; encoded lines are joined without separators, decoded lines end in CR LF
 * (unless `boundary`, which also drops every character that may not appear in a MIME
 * boundary). Status: 169 ("File create error") when the output did not fit (the value then
 * holds what fitted), else the codec's result (9).
 * vstring_to_ps: four lines, each ending in LF, through the caller's writer; 9 or the first
 * writer result of 128 or more. Lines longer than 256 characters are cut.
 * The local stream record lives on the stack; nothing is allocated.
 */
#include "encoding/encdec.h"

#include "core/numbers.h"
#include "core/vstring.h"

#include <algorithm>

namespace {

constexpr int32_t ONE_SHOT_LINE = 80;
constexpr int32_t PIECE = 1024;
constexpr int32_t PS_DIGITS = 6;
constexpr int32_t PS_EXPONENT_STEP = 3;
constexpr int32_t PS_PLAIN_BELOW = 6;

// The boundary characters of RFC 2046 without the blank.
struct bchar_table {
    bool ok[256];
    constexpr bchar_table() : ok() {
        for (int c = '0'; c <= '9'; ++c) ok[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) ok[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c) ok[c] = true;
        for (char c : "'()+_,-./:=?")
            if (c) ok[static_cast<unsigned char>(c)] = true;
    }
};
constexpr bchar_table bcharnospace{};

template <int C> struct one_context {
    bool overflow;
    bool boundary;
    orve_counted_string<C> *line_ptr;

    void put(char c) {
        if (boundary && !bcharnospace.ok[static_cast<unsigned char>(c)]) return;
        if (line_ptr->length >= C) {
            overflow = true;
            return;
        }
        line_ptr->body[line_ptr->length++] = c;
    }
    void put(const char *p, int32_t n) {
        for (int32_t i = 0; i < n; ++i) put(p[i]);
    }
};

template <int C> int32_t encode_writer(void *context1, bigvstring *line) {
    static_cast<one_context<C> *>(context1)->put(line->body, orve::cs_len(line));
    return ENCDEC_OK;
}

template <int C> void decode_writer(void *context1, bigvstring *line, bool eol) {
    auto *ctx = static_cast<one_context<C> *>(context1);
    ctx->put(line->body, orve::cs_len(line));
    if (eol && !ctx->boundary) ctx->put("\r\n", 2);
}

template <int C>
int32_t run_one(bool set_encode, content_encodings encoding, orve_counted_string<C> *line,
                int32_t start, bool boundary) {
    // The input is the whole value on entry; it may be larger than one stream call takes.
    const int32_t n = orve::cs_len(line);
    orve_counted_string<C> input;
    std::memcpy(input.body, line->body, static_cast<size_t>(n));
    line->length = std::clamp(start, 0, n);
    encdec_type rec;
    vstring nofile;
    nofile.length = 0;
    encdec_init(&rec, set_encode, encoding, encdec_term_NONE, ONE_SHOT_LINE, &nofile);
    one_context<C> ctx{false, boundary, line};
    int32_t result = ENCDEC_OK;
    int32_t at = 0;
    do {
        bigvstring piece;
        const int32_t k = std::min(PIECE, n - at);
        orve::cs_set(&piece, input.body + at, k);
        at += k;
        const bool last = at >= n;
        result = set_encode ? encode_bigvstring(&piece, false, last, &ctx, encode_writer<C>, &rec)
                            : decode_bigvstring(&piece, last, &ctx, decode_writer<C>, &rec);
    } while (at < n);
    return ctx.overflow ? ENCDEC_NO_ROOM : result;
}

// Appends text with "(", ")" and backslash escaped, as PostScript strings need.
void cat_ps_string(vstring *line, const char *p, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] == '(' || p[i] == ')' || p[i] == '\\') orve::cs_catchar(line, '\\');
        orve::cs_catchar(line, p[i]);
    }
}

void cat_number(vstring *line, double v) {
    catreal(line, &v, PS_DIGITS, PS_EXPONENT_STEP, PS_PLAIN_BELOW);
}

} // namespace

int32_t encdec_one(bool set_encode, content_encodings encoding, bigvstring *line, int32_t start,
                   bool boundary) {
    return run_one(set_encode, encoding, line, start, boundary);
}

int32_t hugeencdec_one(bool set_encode, content_encodings encoding, hugevstring *line,
                       int32_t start, bool boundary) {
    return run_one(set_encode, encoding, line, start, boundary);
}

int32_t vstring_to_ps(const vstring *vs, const char *lab, int32_t lablen, const char *tag,
                      int32_t taglen, const double *size, const double *spacing, const double *x,
                      double *y, void *icontext1, encdec_ps_writer write_line) {
    vstring line;
    line.length = 0;
    lablen = std::max(lablen, 0);
    taglen = std::max(taglen, 0);
    auto send = [&]() -> int32_t {
        orve::cs_catchar(&line, '\n');
        const int32_t v = write_line(icontext1, &line);
        line.length = 0;
        return v;
    };
    orve::cs_catchar(&line, '(');
    cat_ps_string(&line, vs->body, orve::cs_len(vs));
    orve::cs_catchar(&line, ')');
    int32_t v = send();
    if (v >= ENCDEC_FAILURE_FLOOR) return v;

    catvstrings(&line, "/SHOW_");
    orve::cs_append(&line, tag, taglen);
    catvstrings(&line, " where");
    if ((v = send()) >= ENCDEC_FAILURE_FLOOR) return v;

    catvstrings(&line, "{pop SHOW_");
    orve::cs_append(&line, tag, taglen);
    catvstrings(&line, "}");
    if ((v = send()) >= ENCDEC_FAILURE_FLOOR) return v;

    catvstrings(&line, "{/Courier findfont ");
    cat_number(&line, *size);
    catvstrings(&line, " scalefont /Courier-Bold findfont ");
    cat_number(&line, *size);
    catvstrings(&line, " scalefont exch dup setfont ");
    cat_number(&line, *x);
    catvstrings(&line, " ");
    cat_number(&line, *y);
    *y = *y - *size * *spacing;
    catvstrings(&line, " moveto (");
    cat_ps_string(&line, lab, lablen);
    catvstrings(&line, "  ) show exch dup setfont 3 -1 roll show pop pop} ifelse");
    if ((v = send()) >= ENCDEC_FAILURE_FLOOR) return v;
    return ENCDEC_OK;
}
