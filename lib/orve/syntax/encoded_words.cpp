/* encoded_words.cpp - RFC 2047 encoder and decoder (contract in encoded_words.h).
 *
 * Encoder: a run (the text of one sequence of encoded words) chooses B or Q once, by the share
 * of bytes that Q must escape, and is cut into words where the charset allows a break, at a
 * blank of the text where the word being cut holds one. The word
 * mode feeds every byte to a small machine of two word buffers, so that a marked word can be
 * merged with the next one (or with a word of one or two letters after it) into one run whose
 * blanks survive decoding. Both forms build their output as a std::string and store it at the
 * end: the short form cut at 256, the long form as a long value.
 *
 * Decoder: one byte machine (states 0..7) finds "=?charset?X?text?=" and replaces each word
 * that decodes to something by its text; blanks between two decoded words vanish. No output is
 * built until the first word decodes: until then the output is the input itself.
 *
 * Traps: a word is recognised only from a '=' met in state 0 or 1; a '=' that ends a failed
 * candidate does not start a new one (so "==?" finds no word at its second '=').
 */
#include "syntax/encoded_words.h"

#include "core/longvalue.h"
#include "core/vstring.h"
#include "encoding/encdec.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

namespace {

constexpr int32_t SHORT_CAP = 256;
constexpr int32_t PART = 1024;
// Q words split once their counted length reaches this.
constexpr int32_t Q_SPLIT_LENGTH = 64;
// RFC 2047's longest encoded word; B words are kept within it.
constexpr int32_t WORD_MAX = 75;
// "=?" + "?X?" around the charset name.
constexpr int32_t PREFIX_FIXED = 5;
constexpr int32_t CLOSE_LENGTH = 2; // "?="
constexpr int32_t CHARSET_NAME_MAX = 32;
constexpr int32_t WORD_TEXT_MAX = 1024;
constexpr int32_t DECODE_LINE_EXACT = -1024;
constexpr int32_t CONVERT_CAPACITY = 1024;
constexpr int32_t SHORT_WORD = 3; // words shorter than this join the runs around them

he_charset_routines g_routines{};
std::atomic<bool> g_registered{false};

const he_charset_routines *routines() {
    return g_registered.load(std::memory_order_acquire) ? &g_routines : nullptr;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// "UTF-8" or "UTF8" in any case.
bool names_utf8(std::string_view name) {
    std::string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "utf-8" || lower == "utf8";
}

struct byte_table {
    bool on[256];
};

// Q text keeps only what RFC 2047 allows in a word that stands for a phrase word (letters,
// digits and "!*+-/"), so that a display name may be written with the same table.
constexpr byte_table make_q_escaped() {
    byte_table t{};
    for (int c = 0; c < 256; ++c) t.on[c] = c < 32 || c > 126;
    for (char c : "'\"=?_[].\\:;,@<>()#$%&^`{|}~")
        if (c) t.on[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr byte_table q_escaped = make_q_escaped();

constexpr byte_table make_marking() {
    byte_table t{};
    for (int c = 0; c < 256; ++c) t.on[c] = (c < 32 && c != '\t') || c > 126;
    for (char c : "\"\\()")
        if (c) t.on[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr byte_table marking = make_marking();

constexpr byte_table make_charset_stop() {
    byte_table t{};
    for (int c = 0; c < 256; ++c) t.on[c] = c < 33 || c > 126;
    for (char c : "\"(),/:;<=>@[\\]")
        if (c) t.on[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr byte_table charset_stop = make_charset_stop();

std::string_view view(const vstring *v) {
    return v ? std::string_view(v->body, static_cast<size_t>(orve::cs_len(v))) : std::string_view();
}

using orve::long_text;
using orve::store_long;

void store_short(const std::string &text, vstring *dst) {
    orve::cs_set(dst, text.data(), static_cast<int32_t>(std::min<size_t>(text.size(), SHORT_CAP)));
}

// ---------------------------------------------------------------------------------------------
// Encoder

struct encoder {
    const he_charset_routines *r;
    std::string charset;
    std::string language;
    int32_t index = -1;
    bool force_b = false;
    // UTF-8 named by a charset the charset layer does not know (its tables not loaded): the
    // layer then allows every break, so the encoder keeps to UTF-8's character boundaries.
    bool utf8_unknown = false;
    std::string out;

    int32_t prefix_length() const {
        int32_t n = static_cast<int32_t>(charset.size()) + PREFIX_FIXED;
        if (!language.empty()) n += static_cast<int32_t>(language.size()) + 1;
        return n;
    }
    void put_prefix(bool b) {
        out += "=?";
        out += charset;
        if (!language.empty()) {
            out += '*';
            out += language;
        }
        out += b ? "?B?" : "?Q?";
    }
    // Whether the first `length` raw bytes of a word may end it, `next` opening the next one.
    bool may_break(const std::string &udst, size_t length, unsigned char next) const {
        if (utf8_unknown) return (next & 0xC0) != 0x80;
        return r->break_ok(udst.data(), static_cast<int32_t>(length), next, index);
    }
    bool break_ok(const std::string &udst, unsigned char next) const {
        if (udst.empty()) return false;
        return may_break(udst, udst.size(), next);
    }
    // Where a full B word is cut, among the breaks the charset allows, the last one of the
    // first kind found: at a blank of the text leaving a whole number of base64 groups; leaving
    // a whole number of groups (decoders that join adjacent B words of one charset before
    // decoding lose the text after a padded word); at a blank; any. 0 when none is allowed.
    size_t b_split_point(const std::string &udst, unsigned char next) const {
        const size_t n = udst.size();
        size_t whole = 0, blank = 0, any = 0;
        for (size_t k = n; k > 0; --k) {
            const unsigned char after = k == n ? next : static_cast<unsigned char>(udst[k]);
            if (!may_break(udst, k, after)) continue;
            const bool at_blank = is_blank(static_cast<unsigned char>(udst[k - 1])) || is_blank(after);
            if (k % 3 == 0 && at_blank) return k;
            if (k % 3 == 0 && whole == 0) whole = k;
            if (at_blank && blank == 0) blank = k;
            if (any == 0) any = k;
        }
        return whole ? whole : blank ? blank : any;
    }
    void put_base64(const std::string &raw) {
        // Raw bytes of one B word are few (the split keeps them under 57), so one string holds them.
        bigvstring b;
        orve::cs_set(&b, raw.data(), static_cast<int32_t>(raw.size()));
        encdec_one(true, ce_base64, &b, 0, false);
        out.append(b.body, static_cast<size_t>(orve::cs_len(&b)));
    }

    static int32_t q_cost(unsigned char c) { return q_escaped.on[c] ? 3 : 1; }
    // Appends c in Q form; `cost` is its q_cost.
    void put_q(unsigned char c, int32_t cost) {
        if (c == ' ') {
            out += '_';
        } else if (cost == 3) {
            out += '=';
            out += convertic(c >> 4);
            out += convertic(c & 15);
        } else {
            out += static_cast<char>(c);
        }
    }
    // The last break the charset allows inside the raw bytes of a Q word, 0 when none is.
    size_t q_last_break(const std::string &udst) const {
        for (size_t k = udst.size(); k-- > 1;)
            if (may_break(udst, k, static_cast<unsigned char>(udst[k]))) return k;
        return 0;
    }
    // The last break the charset allows right after a blank among the raw bytes of a Q word,
    // `next` coming after them; 0 when there is none.
    size_t q_last_blank(const std::string &udst, unsigned char next) const {
        for (size_t k = udst.size(); k > 0; --k) {
            if (!is_blank(static_cast<unsigned char>(udst[k - 1]))) continue;
            const unsigned char after = k == udst.size() ? next : static_cast<unsigned char>(udst[k]);
            if (may_break(udst, k, after)) return k;
        }
        return 0;
    }

    // Ends the Q word whose raw bytes are `udst` after `at` of them; the rest of its text opens
    // the next word. `enclength` and `word_out` (where the word's Q text starts) follow.
    void close_q_at(std::string &udst, int32_t &enclength, size_t &word_out, size_t at) {
        size_t split = word_out;
        for (size_t i = 0; i < at; ++i) split += static_cast<size_t>(q_cost(static_cast<unsigned char>(udst[i])));
        const std::string moved = out.substr(split);
        out.resize(split);
        out += "?= ";
        put_prefix(false);
        word_out = out.size();
        out += moved;
        udst.erase(0, at);
        enclength = prefix_length();
        for (unsigned char m : udst) enclength += q_cost(m);
    }
    // A Q word that has reached the split length, c (of Q length `cost`) to come: it ends
    // before c if c is a blank, else after its last blank, else before c, where the charset
    // allows; and with c it never passes 75 characters: it ends at its last blank, else before
    // c, else at its last break (the text moved on may still be too long for c, so again).
    [[gnu::noinline]] void q_full(std::string &udst, int32_t &enclength, size_t &word_out, unsigned char c,
                                  int32_t cost) {
        if (break_ok(udst, c)) {
            const size_t blank = is_blank(c) ? 0 : q_last_blank(udst, c);
            close_q_at(udst, enclength, word_out, blank ? blank : udst.size());
        }
        while (enclength + cost + CLOSE_LENGTH > WORD_MAX) {
            size_t at = q_last_blank(udst, c);
            if (at == 0) at = break_ok(udst, c) ? udst.size() : q_last_break(udst);
            if (at == 0) break;
            close_q_at(udst, enclength, word_out, at);
        }
    }

    // Encodes one run. With `keep_open` the last word stays unfinished and its raw bytes are
    // returned (the finished words are written, followed by the blank that starts the next word).
    //
    // A Q word is closed once its counted length reaches 64 (or before a character would take
    // it past 75). It ends at a blank where it can: before the blank that comes next, or after
    // its last blank, the text from there on opening the next word; so no word of the text is
    // cut in two (a reader that takes each encoded word of a phrase as a word of its own would
    // read two). Without a blank it ends at the last break the charset allows.
    std::string run(std::string_view text, bool keep_open = false) {
        const size_t look = std::min<size_t>(text.size(), PART);
        int32_t escaped = 0;
        for (size_t i = 0; i < look; ++i) escaped += q_escaped.on[static_cast<unsigned char>(text[i])];
        const bool b = force_b || escaped > static_cast<int32_t>(look) / 3;
        put_prefix(b);
        const int32_t prefix = prefix_length();
        int32_t enclength = prefix;
        std::string udst;
        size_t word_out = out.size(); // where the Q text of the word being built starts
        for (unsigned char c : text) {
            if (b) {
                const int32_t n = static_cast<int32_t>(udst.size()) + 1;
                if (prefix + 4 * ((n + 2) / 3) + CLOSE_LENGTH > WORD_MAX) {
                    const size_t k = b_split_point(udst, c);
                    if (k > 0) {
                        put_base64(udst.substr(0, k));
                        out += "?= ";
                        put_prefix(b);
                        udst.erase(0, k);
                    }
                }
                udst += static_cast<char>(c);
                continue;
            }
            const int32_t cost = q_cost(c);
            if (enclength >= Q_SPLIT_LENGTH) q_full(udst, enclength, word_out, c, cost);
            put_q(c, cost);
            udst += static_cast<char>(c);
            enclength += cost;
        }
        if (keep_open) {
            // Drop the unfinished word's prefix and text: its bytes go on in a later run.
            const size_t at = out.rfind("=?");
            out.resize(at);
            return udst;
        }
        if (b) put_base64(udst);
        out += "?=";
        return {};
    }

    // The word machine of the word and comment-only modes.
    struct wbuf {
        std::string raccum, saccum;
        bool encode = false;
        void clear() {
            raccum.clear();
            saccum.clear();
            encode = false;
        }
    };
    enum { in_prefix = 0, in_space = 2, in_word = 4 };
    wbuf buf[2];
    int counter = 0;
    int state = in_prefix;
    bool seen = false;

    void reset_words() {
        buf[0].clear();
        buf[1].clear();
        counter = 0;
        state = in_prefix;
        seen = false;
    }

    void dump(int i, bool flushing) {
        wbuf &bi = buf[i];
        wbuf &bj = buf[1 - i];
        if (bi.raccum.empty()) {
            bi.clear();
            return;
        }
        if (!bi.encode) {
            out += bi.raccum;
            out += bi.saccum;
        } else if (!flushing && !bj.raccum.empty() &&
                   (bj.encode || static_cast<int32_t>(bj.raccum.size()) < SHORT_WORD)) {
            std::string merged = bi.raccum + bi.saccum + bj.raccum;
            if (merged.size() > static_cast<size_t>(PART)) {
                // Too long to carry on: encode it now and let the run go on from its last word.
                std::string rest = run(merged, true);
                bj.raccum = rest;
            } else {
                bj.raccum = std::move(merged);
            }
            bj.encode = true;
        } else {
            run(bi.raccum);
            out += bi.saccum;
        }
        bi.clear();
    }

    void feed(unsigned char c) {
        const bool blank = is_blank(c);
        if (state == in_prefix) {
            if (blank) {
                out += static_cast<char>(c);
                return;
            }
            counter = 0;
            state = in_word;
        } else if (state == in_space && !blank) {
            counter = 1 - counter;
            dump(counter, false);
            state = in_word;
        }
        if (state == in_word) {
            if (!blank) {
                seen = true;
                buf[counter].raccum += static_cast<char>(c);
                if (marking.on[c]) buf[counter].encode = true;
                return;
            }
            state = in_space;
        }
        buf[counter].saccum += static_cast<char>(c);
    }

    void finish_words() {
        if (seen) {
            dump(1 - counter, false);
            dump(counter, true);
        }
        reset_words();
    }

    void word_mode(std::string_view text) {
        for (unsigned char c : text) feed(c);
        finish_words();
    }

    void comment_mode(std::string_view text) {
        bool quote = false, literal = false;
        int comment = 0;
        auto close = [&]() {
            --comment;
            if (comment > 0) {
                feed(')');
            } else {
                finish_words();
                out += ')';
            }
        };
        for (unsigned char c : text) {
            if (literal) {
                literal = false;
                if (comment > 0) feed(c);
                else out += c > 126 ? '*' : static_cast<char>(c); // 8-bit even when quoted
            } else if (c == '\\') {
                literal = true;
                if (comment > 0) feed(c);
                else out += static_cast<char>(c);
            } else if (c == '(') {
                if (quote && comment == 0) {
                    out += '(';
                } else {
                    ++comment;
                    if (comment == 1) {
                        out += '(';
                        reset_words();
                    } else {
                        feed(c);
                    }
                }
            } else if (c == ')') {
                if (comment == 0) out += ')';
                else close();
            } else if (c == '"') {
                if (comment > 0) {
                    feed(c);
                } else {
                    quote = !quote;
                    out += '"';
                }
            } else if (comment > 0) {
                feed(c);
            } else {
                out += c > 126 ? '*' : static_cast<char>(c);
            }
        }
        while (comment > 0) close();
    }
};

bool make_encoder(encoder &e, const vstring *charsetname, const vstring *language) {
    e.r = routines();
    if (!e.r || !charsetname) return false;
    e.charset = std::string(view(charsetname));
    e.language = std::string(view(language));
    int32_t kind = 0;
    e.index = e.r->find_charset(charsetname, &kind);
    e.force_b = e.index >= 1 && kind == CH_KIND_ISO2022;
    e.utf8_unknown = e.index < 1 && names_utf8(e.charset);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Decoder

struct decoder {
    const he_charset_routines *r;
    const vstring *cs1;
    const vstring *cs2;
    bool convert_on = false; // flag value 2 and a known target charset
    int32_t target = -1;
    he_decode_map **map = nullptr;
    int32_t *charsets = nullptr;
    int32_t num_charsets = 0;
    int32_t charsets_max = 0;
    int32_t do_reset = -CONVERT_CAPACITY;

    const std::string *input = nullptr;
    bool building = false;
    std::string out;
    // While building, the input bytes from here on are not yet in `out`: they are copied
    // through in whole runs, just before a decoded word replaces its source and at the end.
    size_t flushed = 0;
    // The last charset name accepted without conversion, so that the words of one charset
    // in a row ask the charset layer once.
    std::string accepted_name;

    int state = 0;
    size_t saved = 0;
    std::string charset_name;
    std::string text;
    content_encodings encoding = ce_base64;
    bool convert_word = false;

    struct line_context {
        decoder *d;
        std::string &decoded;
    };
    std::string decoded_word; // each word's decoded bytes, its buffer kept from word to word

    // Appends one decoded line (the decoder's line writer).
    static void he_decode_writedec(void *icontext, bigvstring *line, bool) {
        auto *ctx = static_cast<line_context *>(icontext);
        ctx->decoded.append(line->body, static_cast<size_t>(orve::cs_len(line)));
    }
    // The same, converting the line first when the word is to be converted.
    static void he_bigdecode_writedec(void *icontext, bigvstring *line, bool eol) {
        auto *ctx = static_cast<line_context *>(icontext);
        decoder *d = ctx->d;
        if (!d->convert_word) {
            he_decode_writedec(icontext, line, eol);
            return;
        }
        char buffer[CONVERT_CAPACITY + 8];
        int32_t length = 0;
        d->r->apply_map(line->body, orve::cs_len(line), buffer, &length, d->do_reset, (*d->map)->map);
        d->do_reset = CONVERT_CAPACITY;
        ctx->decoded.append(buffer, static_cast<size_t>(std::clamp(length, 0, CONVERT_CAPACITY)));
    }

    bool names_match(const vstring *name) const {
        if (!r) return false;
        if (cs1 && cs_len(cs1) > 0 && r->vstringequal_charset(name, cs1)) return true;
        if (cs2 && cs_len(cs2) > 0 && r->vstringequal_charset(name, cs2)) return true;
        return false;
    }
    static int32_t cs_len(const vstring *v) { return orve::cs_len(v); }

    // State 3 ends the charset name: whether the word is to be decoded (and maybe converted).
    bool accept_charset() {
        const size_t star = charset_name.find('*');
        if (star != std::string::npos) charset_name.resize(star);
        if (charset_name.empty() || !r) return false;
        convert_word = false;
        if (!accepted_name.empty() && charset_name == accepted_name) return true;
        vstring name;
        orve::cs_set(&name, charset_name.data(), static_cast<int32_t>(charset_name.size()));
        if (names_match(&name)) {
            accepted_name = charset_name;
            return true;
        }
        if (!convert_on) return false;
        int32_t kind = 0;
        const int32_t source = r->find_charset(&name, &kind);
        if (source < 1) return false;
        he_decode_map *m = *map;
        if (m->srccs != source || m->dstcs != target) {
            do_reset = -CONVERT_CAPACITY;
            if (!m->map) {
                m->map = r->new_map ? r->new_map() : nullptr;
                if (!m->map) return false;
            } else if (m->srccs != -1 || m->dstcs != -1) {
                r->dispose_map(m->map);
            }
            m->srccs = m->dstcs = -1;
            const int32_t result = r->build_map(source, target, m->map, 0);
            if ((result & 0xff) >= ENCDEC_FAILURE_FLOOR) {
                r->dispose_map(m->map);
                return false;
            }
            m->srccs = source;
            m->dstcs = target;
            // Without a list the count is of every map built.
            if (!charsets) ++num_charsets;
            else if (num_charsets < charsets_max) charsets[num_charsets++] = source;
        }
        convert_word = true;
        return true;
    }

    void flush(size_t upto) {
        out.append(input->data() + flushed, upto - flushed);
        flushed = upto;
    }

    // `at` is the input index of the '=' that closes the word.
    void decode_word(size_t at) {
        encdec_type ed;
        vstring nofile;
        nofile.length = 0;
        encdec_init(&ed, false, encoding, encdec_term_NONE, DECODE_LINE_EXACT, &nofile);
        bigvstring src;
        orve::cs_set(&src, text.data(), static_cast<int32_t>(text.size()));
        decoded_word.clear();
        line_context ctx{this, decoded_word};
        const int32_t result = decode_bigvstring(&src, true, &ctx, he_bigdecode_writedec, &ed);
        if ((result & 0xff) >= ENCDEC_FAILURE_FLOOR) ctx.decoded.clear();
        if (ctx.decoded.empty()) {
            state = 0;
            return;
        }
        // Line breaks and NULs would split the value into new header lines when written out.
        for (char &c : ctx.decoded)
            if (c == '\r' || c == '\n' || c == '\0') c = ' ';
        if (!building) {
            out.reserve(input->size() + 64);
            out.assign(*input, 0, saved);
            building = true;
        } else {
            flush(at);
            out.resize(saved);
        }
        flushed = at + 1;
        out += ctx.decoded;
        saved = out.size();
        state = 1;
    }

    void feed(size_t at, unsigned char c) {
        const size_t pos = building ? out.size() + (at - flushed) : at;
        switch (state) {
        case 0:
            if (c == '=') {
                saved = pos;
                state = 2;
            }
            break;
        case 1:
            if (c == '=') state = 2;
            else if (!is_blank(c)) state = 0;
            break;
        case 2:
            if (c == '?') {
                charset_name.clear();
                state = 3;
            } else {
                state = 0;
            }
            break;
        case 3:
            if (c == '?') {
                state = accept_charset() ? 4 : 0;
            } else if (charset_stop.on[c] || charset_name.size() >= CHARSET_NAME_MAX) {
                state = 0;
            } else {
                charset_name += static_cast<char>(c);
            }
            break;
        case 4:
            if (c == 'B' || c == 'b') encoding = ce_base64;
            else if (c == 'Q' || c == 'q') encoding = ce_quoted_printable;
            else if (c == 'H' || c == 'h') encoding = ce_hexadecimal;
            else {
                state = 0;
                break;
            }
            state = 5;
            break;
        case 5:
            if (c == '?') {
                text.clear();
                state = 6;
            } else {
                state = 0;
            }
            break;
        case 6:
            if (c == '?') state = 7;
            else if (c < 33 || c > 126) state = 0;
            else if (text.size() < static_cast<size_t>(WORD_TEXT_MAX)) text += static_cast<char>(c);
            break;
        case 7:
            if (c == '=') decode_word(at);
            break;
        }
    }

    // Feeds the text through the machine. Outside a word only "=" matters, inside a charset
    // name and a word's text only what ends them, so those runs are taken whole and the machine
    // sees the characters that change its state.
    void run(const std::string &in, bool start_built) {
        input = &in;
        building = start_built;
        flushed = 0;
        const size_t n = in.size();
        const char *data = in.data();
        size_t i = 0;
        while (i < n) {
            size_t j = i;
            if (state == 0) {
                const void *eq = std::memchr(data + i, '=', n - i);
                j = eq != nullptr ? static_cast<size_t>(static_cast<const char *>(eq) - data) : n;
            } else if (state == 6) {
                while (j < n && data[j] != '?' && static_cast<unsigned char>(data[j]) >= 33 &&
                       static_cast<unsigned char>(data[j]) <= 126)
                    ++j;
                const size_t room = text.size() < static_cast<size_t>(WORD_TEXT_MAX)
                                        ? static_cast<size_t>(WORD_TEXT_MAX) - text.size()
                                        : 0;
                text.append(data + i, std::min(j - i, room));
            } else if (state == 3) {
                // The name grows to CHARSET_NAME_MAX; the byte after that ends the candidate.
                const size_t room = static_cast<size_t>(CHARSET_NAME_MAX) - charset_name.size();
                const size_t end = std::min(n, i + room);
                while (j < end && data[j] != '?' && !charset_stop.on[static_cast<unsigned char>(data[j])])
                    ++j;
                charset_name.append(data + i, j - i);
            }
            if (j > i) {
                i = j;
                continue;
            }
            feed(i, static_cast<unsigned char>(data[i]));
            ++i;
        }
        if (building) flush(n);
    }
};

} // namespace

void he_set_charset_routines(const he_charset_routines *routines_) {
    g_registered.store(false, std::memory_order_release);
    if (!routines_) return;
    g_routines = *routines_;
    g_registered.store(true, std::memory_order_release);
}

bool he_charset_routines_registered() { return g_registered.load(std::memory_order_acquire); }

void he_encode_vstring(const vstring *src, vstring *dst, const vstring *charsetname_,
                       const vstring *languagename_, bool asciibase) {
    const std::string in(view(src));
    encoder e;
    if (!make_encoder(e, charsetname_, languagename_)) {
        store_short(in, dst);
        return;
    }
    if (asciibase) e.word_mode(in);
    else if (!in.empty()) e.run(in);
    store_short(e.out, dst);
}

void he_encode_bigvstring(const bigvstring *src, const bigvstringl *srcl, bigvstring *dst,
                          bigvstringl **dstl, const vstring *charsetname_, bool asciibase,
                          bool commentonly) {
    const std::string in = long_text(src, srcl);
    encoder e;
    if (!make_encoder(e, charsetname_, nullptr)) {
        store_long(in, dst, dstl);
        return;
    }
    if (asciibase && commentonly) e.comment_mode(in);
    else if (asciibase) e.word_mode(in);
    else if (!in.empty()) e.run(in);
    store_long(e.out, dst, dstl);
}

void he_decode_vstring(const vstring *src, vstring *dst, const vstring *charset_name_1,
                       const vstring *charset_name_2) {
    const std::string in(view(src));
    decoder d{};
    d.r = routines();
    d.cs1 = charset_name_1;
    d.cs2 = charset_name_2;
    d.run(in, false);
    store_short(d.building ? d.out : in, dst);
}

void he_decode_bigvstring2(const bigvstring *src_, const bigvstringl *srcl_, bigvstring *dst,
                           bigvstringl **dstl, const vstring *charset_name_1_,
                           const vstring *charset_name_2_, bool *copied_, int32_t flags_,
                           he_decode_map **map_, int32_t *charsets, int32_t *num_charsets,
                           int32_t charsets_max) {
    const std::string in = long_text(src_, srcl_);
    decoder d{};
    d.r = routines();
    d.cs1 = charset_name_1_;
    d.cs2 = charset_name_2_;
    d.charsets = charsets;
    d.charsets_max = charsets_max;
    if (d.r && (flags_ & HE_DECODE_CONVERT) && map_ && charset_name_1_) {
        int32_t kind = 0;
        d.target = d.r->find_charset(charset_name_1_, &kind);
        if (d.target >= 1) {
            if (!*map_) *map_ = new he_decode_map{-1, -1, nullptr};
            d.map = map_;
            d.convert_on = true;
        }
    }
    const bool start_built = copied_ && *copied_;
    d.run(in, start_built);
    if (num_charsets) *num_charsets = d.num_charsets;
    if (copied_) *copied_ = d.building;
    if (!d.building) return;
    store_long(d.out, dst, dstl);
}

void he_decode_bigvstring(const bigvstring *src_, const bigvstringl *srcl_, bigvstring *dst,
                          bigvstringl **dstl, const vstring *charset_name_1_,
                          const vstring *charset_name_2_, bool *copied_, int32_t flags_,
                          he_decode_map **map_) {
    he_decode_bigvstring2(src_, srcl_, dst, dstl, charset_name_1_, charset_name_2_, copied_,
                          flags_, map_, nullptr, nullptr, 0);
}

void he_dispose_decode_map(he_decode_map **map_) {
    if (!map_ || !*map_) return;
    const he_charset_routines *r = routines();
    if (r && (*map_)->map) {
        if ((*map_)->srccs != -1 || (*map_)->dstcs != -1) r->dispose_map((*map_)->map);
        if (r->free_map) r->free_map((*map_)->map);
    }
    delete *map_;
    *map_ = nullptr;
}
