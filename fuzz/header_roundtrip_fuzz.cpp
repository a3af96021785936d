/* header_roundtrip_fuzz.cpp - libFuzzer target for the header round trip: read, write, read.
 *
 * Input layout: byte 0 holds the read options (bit 0 trim_trailing, bit 1 folds_to_tabs),
 * bytes 1..2 the line length (20 + value % 979, so 20..998), byte 3 the line increment; the
 * rest is the header text.
 * Each reader (he_push_header, fed the text whole; he_read_legal_header, fed physical lines,
 * a line longer than one bigvstring in pieces) reads the text; the header is written by
 * he_write_aligned_header at that line length, once without an increment and once with one,
 * under the same read options; the lines are read again by both readers. Every written line
 * ends with a line feed, holds at most 998 characters before it, and a continuation line
 * holds something other than white space. Each type's list must hold the same values in the
 * same order as after the first read, allowing only what the writer documents: a NUL or CR in
 * a value is written as a blank; under folds_to_tabs a tab is a fold mark, which the writer
 * writes as a fold; the blanks that end a value may go, and a catch-all text of white space
 * alone is not written; a run of blanks outside quoted strings in a structured field may shrink,
 * and in any field a run that with the word after it is too long for a line (more than 990
 * characters) may shrink to one blank (no line may hold white space alone); a value with a
 * word too long for any line (more than 990 characters without a blank) may gain blanks where
 * it is cut; consecutive catch-all lines that begin with white space (or a NUL or CR, written
 * as a blank) are written ahead of every field and read again as one; in the label of any
 * other catch-all line a NUL or CR is written as '?';
 * the push reader gives a catch-all line one blank after its label's colon, as every known
 * field is written, and none before it. (Labels of known types are written in their canonical case and are not
 * part of a value.)
 */
#include "syntax/header_output.h"
#include "syntax/header_read.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t PREFIX = 4;
constexpr int32_t TEXT_CAPACITY = 1024;
constexpr rp_replyval END_OF_DATA = 139;
// A run of blanks and the word after it, or a word, longer than this may be too long for a
// line of 998 characters to hold.
constexpr size_t LONG_RUN = 990;

void require(bool ok) {
    if (!ok) std::abort();
}

bool catch_all(int32_t t) { return t == he_other || t == he_xother || t == he_contentother; }

// Structured types: the writer may shrink their blank runs outside quoted strings.
bool structured(int32_t t) {
    const he_rewrite_codes code = he_rewrite_flags[t];
    return !(code == no_rewriting || code == rewrite_text || code == rewrite_received);
}

std::string full_text(const he_line_buffer *l) {
    std::string s(l->ltext.body, static_cast<size_t>(l->ltext.length));
    for (const bigvstringl *n = l->lover; n; n = n->link) s.append(n->val.body, static_cast<size_t>(n->val.length));
    return s;
}

// A catch-all text that the writer puts ahead of every field.
bool leads(const std::string &v) { return !v.empty() && (v[0] == ' ' || v[0] == '\t' || v[0] == '\0' || v[0] == '\r'); }

// A value as the comparison sees it: the documented rewriting applied.
// The characters as the writer writes them: a NUL or CR as '?' in a catch-all label, else as a
// blank; under folds_to_tabs a tab (a fold mark) as a fold.
std::string written_chars(int32_t t, std::string v, bool folds_to_tabs) {
    if (catch_all(t) && !leads(v) && v.find(':') != std::string::npos)
        std::replace_if(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.find(':')),
                        [](char c) { return c == '\0' || c == '\r'; }, '?');
    for (char &c : v) {
        if (c == '\0' || c == '\r') c = ' ';
        if (folds_to_tabs && c == '\t') c = ' ';
    }
    return v;
}

std::string comparable(int32_t t, std::string v, bool folds_to_tabs, bool strip_end = true) {
    v = written_chars(t, v, folds_to_tabs);
    // A known field's value never begins with white space (it would stand where the blanks
    // after the colon stand); the blanks that end a value may go (with trimming they do).
    if (!catch_all(t)) v.erase(0, v.find_first_not_of(" \t") == std::string::npos ? v.size() : v.find_first_not_of(" \t"));
    {
        std::string shrunk;
        for (size_t i = 0; i < v.size();) {
            size_t j = i;
            while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) j++;
            size_t word = j;
            while (word < v.size() && v[word] != ' ' && v[word] != '\t') word++;
            // Blanks that end the value stay on the line of its last word.
            if (v.find_first_not_of(" \t", word) == std::string::npos) word = v.size();
            if (j > i + 1 && word - i > LONG_RUN) {
                shrunk += ' ';
                i = j;
            } else if (j > i) {
                shrunk.append(v, i, j - i);
                i = j;
            } else {
                shrunk += v[i++];
            }
        }
        v = shrunk;
    }
    if (strip_end) v.erase(v.find_last_not_of(" \t") + 1);
    if (catch_all(t) && !v.empty() && v[0] != ' ' && v[0] != '\t') {
        const size_t colon = v.find(':');
        if (colon != std::string::npos) {
            size_t rest = colon + 1;
            while (rest < v.size() && (v[rest] == ' ' || v[rest] == '\t')) rest++;
            std::string label = v.substr(0, colon);
            while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.pop_back();
            v = label + ":" + (rest < v.size() ? " " : "") + v.substr(rest);
        }
    }
    if (!structured(t)) return v;
    std::string out;
    bool quoted = false, literal = false;
    int32_t comment = 0;
    for (char c : v) {
        const bool blank = c == ' ' || c == '\t';
        if (blank && !quoted && !literal && !out.empty() && (out.back() == ' ' || out.back() == '\t')) continue;
        out += blank && !quoted && !literal ? ' ' : c;
        if (literal) {
            literal = false;
        } else if (c == '\\' && (quoted || comment > 0)) {
            literal = true;
        } else if (c == '"' && comment == 0) {
            quoted = !quoted;
        } else if (c == '(' && !quoted) {
            ++comment;
        } else if (c == ')' && !quoted && comment > 0) {
            --comment;
        }
    }
    return out;
}

struct Field {
    int32_t type;
    std::string value;
    // The text as read holds a word, or a run of blanks, too long for a line: the writer may
    // cut the word, and it shrinks the run around a fold mark it keeps (under folds_to_tabs a
    // shrunk run can come back as one blank and the fold's tab), so only the other characters
    // are compared.
    bool long_word = false;
};

bool has_long_word(const std::string &v) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\0' || c == '\r'; };
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j < v.size() && blank(v[j])) j++;
        size_t word = j;
        while (word < v.size() && !blank(v[word])) word++;
        // A word longer than a line, or a run of blanks that the writer shrinks with it.
        if (word - j > LONG_RUN || (j > i + 1 && word - i > LONG_RUN)) return true;
        i = word > i ? word : i + 1;
    }
    return false;
}

std::string without_blanks(std::string v) {
    std::erase_if(v, [](char c) { return c == ' ' || c == '\t'; });
    return v;
}

// The fields read again against those written: same types, same order, same values.
bool same(const std::vector<Field> &want, const std::vector<Field> &got) {
    if (want.size() != got.size()) return false;
    for (size_t i = 0; i < want.size(); i++) {
        if (want[i].type != got[i].type) return false;
        if (want[i].value == got[i].value) continue;
        if (!want[i].long_word || without_blanks(want[i].value) != without_blanks(got[i].value))
            return false;
    }
    return true;
}


// Each known type's values in list order, then the catch-all lines (with no text: the push
// reader's start line, never written, left out). The readers may file a catch-all line under
// another of the three catch-all types (a label of 50 characters or more), so they count as
// one type, in the order they stand: for a header read again the order of its lines, for the
// header written the order of writing (leading lines first, then each catch-all type's list
// in its turn).
std::vector<Field> image(he_header h, bool folds_to_tabs, bool trim, bool as_written) {
    std::vector<Field> out;
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++)
        if (!catch_all(t))
            for (const he_line_buffer *l = h[t]; l; l = l->lnext)
                out.push_back({t, comparable(t, full_text(l), folds_to_tabs),
                               has_long_word(written_chars(t, full_text(l), folds_to_tabs))});
    std::vector<const he_line_buffer *> others;
    if (as_written) {
        std::vector<int32_t> order;
        for (int32_t n = 0; n < HE_TYPE_COUNT; n++)
            if (catch_all(he_output_order[n])) order.push_back(he_output_order[n]);
        for (const bool leading : {true, false})
            for (int32_t t : order)
                for (const he_line_buffer *l = h[t]; l; l = l->lnext)
                    if (leads(full_text(l)) == leading) others.push_back(l);
    } else {
        for (const he_line_buffer *l = h[he_weave_first]; l; l = l->lwnex)
            if (catch_all(l->ltype)) others.push_back(l);
    }
    std::string leading; // the leading lines, read again as one
    bool leading_long = false;
    for (const he_line_buffer *l : others) {
        const std::string v = full_text(l);
        if (as_written && leads(v)) {
            // The field end of each is trimmed before the next continues it; one of white
            // space alone is not written.
            const std::string piece = comparable(he_other, v, folds_to_tabs, trim);
            if (piece.find_first_not_of(" \t") != std::string::npos) leading += piece;
            leading_long = leading_long || has_long_word(written_chars(he_other, v, folds_to_tabs));
            continue;
        }
        if (!leading.empty()) out.push_back({he_other, comparable(he_other, leading, folds_to_tabs), leading_long});
        leading.clear();
        // A text of white space alone is not written.
        const std::string c = comparable(he_other, v, folds_to_tabs);
        if (!c.empty()) out.push_back({he_other, c, has_long_word(written_chars(he_other, v, folds_to_tabs))});
    }
    if (!leading.empty()) out.push_back({he_other, comparable(he_other, leading, folds_to_tabs), leading_long});
    std::erase_if(out, [](const Field &f) { return catch_all(f.type) && f.value.empty(); });
    return out;
}

struct Lines {
    std::vector<std::string> lines;
    size_t next = 0, at = 0; // the line and the offset in it of the next piece
};

// Hands over one physical line, in pieces of TEXT_CAPACITY when it is longer.
rp_replyval next_line(void *context, bigvstring *line) {
    auto *src = static_cast<Lines *>(context);
    if (src->next >= src->lines.size()) return END_OF_DATA;
    const std::string &l = src->lines[src->next];
    const size_t n = std::min<size_t>(l.size() - src->at, TEXT_CAPACITY);
    std::memcpy(line->body, l.data() + src->at, n);
    line->length = static_cast<int32_t>(n);
    src->at += n;
    if (src->at < l.size()) return HE_RP_LINE_CONTINUES;
    src->next++;
    src->at = 0;
    return RP_OK;
}

std::vector<std::string> physical_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] == '\n' || i + 1 == text.size()) {
            lines.push_back(text.substr(start, i - start + 1));
            start = i + 1;
        }
    return lines;
}

void read_pushed(he_header h, const std::string &text, const he_header_read_options *o) {
    he_init_header(h);
    he_state *state = nullptr;
    he_push_header(&state, h, text.data(), -static_cast<int32_t>(text.size()), o);
    he_dispose_state(&state);
}

void read_lines(he_header h, const std::string &text, const he_header_read_options *o) {
    Lines lines{physical_lines(text)};
    require(he_read_legal_header(h, &lines, next_line, o) == RP_OK);
}

rp_replyval collect(void *context, const bigvstring *line) {
    static_cast<std::vector<std::string> *>(context)->emplace_back(line->body, static_cast<size_t>(line->length));
    return RP_OK;
}

void round_trip(he_header first, int32_t length, int32_t increment, const he_header_read_options *o) {
    const bool tabs = o->folds_to_tabs != 0;
    std::vector<std::string> lines;
    require(he_write_aligned_header(first, length, increment, 0, nullptr, o, &lines, collect) == RP_OK);
    std::string text;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        require(l.size() >= 2 && l.size() <= HE_OUTPUT_LINE_MAX + 1 && l.back() == '\n');
        require(l.find('\n') == l.size() - 1);
        // No line of white space alone: a reader takes it for the header's end.
        require(l.find_first_not_of(" \t\n") != std::string::npos);
        text += l;
    }
    const bool trim = o->trim_trailing != 0;
    const std::vector<Field> want = image(first, tabs, trim, true);
    he_header again;
    read_pushed(again, text, o);
    require(same(want, image(again, tabs, trim, false)));
    he_dispose_header(again);
    read_lines(again, text, o);
    require(same(want, image(again, tabs, trim, false)));
    he_dispose_header(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < PREFIX) return 0;
    const he_header_read_options options{data[0] & 1, (data[0] >> 1) & 1};
    const int32_t length = 20 + static_cast<int32_t>((data[1] | data[2] << 8) % 979);
    const int32_t increment = data[3] == 0 ? 20 : data[3];
    const std::string text(reinterpret_cast<const char *>(data + PREFIX), size - PREFIX);

    he_header h;
    read_pushed(h, text, &options);
    round_trip(h, length, 0, &options);
    round_trip(h, length, increment, &options);
    he_dispose_header(h);

    read_lines(h, text, &options);
    round_trip(h, length, 0, &options);
    round_trip(h, length, increment, &options);
    he_dispose_header(h);
    return 0;
}
