/* header_output.cpp - the header output engine and its wrappers (contract in header_output.h).
 *
 * Order: for each precedence level, passes over the canonical output order; a grouped type
 * writes one field per pass and asks for another pass, so grouped types alternate. Per type,
 * the header's lines, then (for a missing field only) FILL texts, then ADD texts are written
 * while the type's field, line and character budgets last. Two exceptions keep what the order
 * would break: a catch-all line whose text begins with a blank (or a NUL or CR, written as
 * one) is written before every field
 * (anywhere else it would continue the field before it), and when the header holds resent
 * fields, they and the Received fields are written together in Received's turn, in the order
 * the lines came, so that no trace or resent block is reordered.
 *
 * Folding: a value is cut into lines of at most the line length: before the last blank run of
 * the window outside quotes and comments (the whole run opens the continuation), preferring
 * the blank after a comma when it lies less than half a line length before that blank; a
 * labelled field's first line may end after its label. Failing a blank, the window widens by
 * the line increment, or at once without one, up to 998 characters on one line: a field that
 * fits such a line gets no blank it does not have (RFC 5322 2.2.3 folds only where white space
 * is). Only then a blank in a comment serves, then one in a quoted string; then a blank run
 * that opens the line and is too long to share it with the word after it shrinks to one blank;
 * then a break after a structured token or before a comment with a blank inserted, and at last
 * a hard cut with a blank inserted. No line holds white space alone (a reader takes it for the
 * header's end): blanks that end a value stay on its last line, and a text of blanks alone is
 * not written. A catch-all field's first line holds its label (an empty one would join the
 * field to the one before). Only a field's last line loses its trailing blanks: where the
 * field's own white space serves, a fold inserts a line break and nothing else, so unfolding
 * gives the value back.
 *
 * Lines are built as std::string and handed over as a bigvstring; nothing is allocated from
 * the header's pools, so a failing writer leaves nothing to clean up.
 */
#include "syntax/header_output.h"

#include "core/lists.h"
#include "core/longvalue.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "os/tailor.h"
#include "syntax/encoded_words.h"
#include "syntax/header_kept.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t UNLIMITED = HE_UNLIMITED;
constexpr int32_t LINE_CAP = 1024;
constexpr int32_t PS_DIGITS = 4, PS_STEP = 6, PS_PLAIN = 6;
constexpr rp_replyval DUMMY_WRITER_REPLY = 201;

enum method { to_writer = 1, to_chain = 2, to_postscript = 3 };

// Emphasis bits of a display: on the label, then on the value.
enum : int32_t {
    EMPH_LABEL_BOLD = 1,
    EMPH_LABEL_UNDERLINE = 2,
    EMPH_LABEL_REVERSE = 4,
    EMPH_VALUE_BOLD = 8,
    EMPH_VALUE_UNDERLINE = 16,
    EMPH_VALUE_REVERSE = 32,
};

bool failed(rp_replyval r) { return (r & 0xff) >= 128; }

// The three catch-all types in output order.
struct catch_all_order {
    int32_t types[3] = {};
    catch_all_order() {
        int32_t k = 0;
        for (int32_t n = 0; n < HE_TYPE_COUNT && k < 3; ++n)
            if (he_catch_all(he_output_order[n])) types[k++] = he_output_order[n];
    }
    const int32_t *begin() const { return types; }
    const int32_t *end() const { return types + 3; }
};
const catch_all_order catch_all_types;
std::string str(const vstring *v) {
    return v ? std::string(v->body, static_cast<size_t>(orve::cs_len(v))) : std::string();
}
using orve::long_text;

struct engine {
    // Call settings.
    he_line_buffer **first = nullptr;
    int32_t line_length = 0, line_increment = 0, label_alignment = 0;
    const he_header_options *opts = nullptr;
    bool trim_trailing = true, folds_to_tabs = false;
    bool decoding = false;
    bool keep_lines = false;  // a field the store did not change goes with the lines it came with
    bool html_escape = false; // &, < and > of the text written as entities
    const vstring *cs1 = nullptr, *cs2 = nullptr;
    std::string bold_on, bold_off, underline_on, underline_off, reverse_on, reverse_off;
    int out_method = to_writer;
    void *hcontext1 = nullptr;
    he_line_writer writer = nullptr;
    bigvstringl **chain_first = nullptr, **chain_last = nullptr;
    double size = 0, spacing = 0, x = 0;
    double *y = nullptr;
    int32_t page_length = 0, line_count = 0;

    // Cursors per type.
    he_line_buffer *last[HE_TYPE_COUNT];
    vstringl *fills[HE_TYPE_COUNT];
    vstringl *adds[HE_TYPE_COUNT];

    // The type being written.
    int32_t thsmax = 0, thsmxl = 0, thscul = 0, thschl = 0, thsemp = 0, thsfoi = 0, thseud = 0,
            thslil = 0;
    bool thsgrp = false;
    int32_t curmax = 0, curmxl = 0, curchl = 0;
    int32_t structured = 0;
    int64_t offset = 0;
    bool do_label = false;
    bool another_pass = false;
    rp_replyval status = RP_OK;

    // ---- output of one line
    rp_replyval emit(const std::string &line) {
        switch (out_method) {
        case to_writer: {
            bigvstring b;
            orve::cs_set(&b, line.data(), static_cast<int32_t>(std::min<size_t>(line.size(), LINE_CAP)));
            return writer(hcontext1, &b);
        }
        case to_chain: {
            bigvstringl *n = orve::new_clear_bigvstringl();
            orve::cs_set(&n->val, line.data(), static_cast<int32_t>(std::min<size_t>(line.size(), LINE_CAP)));
            if (*chain_last) (*chain_last)->link = n;
            else *chain_first = n;
            n->prev = *chain_last;
            *chain_last = n;
            return RP_OK;
        }
        case to_postscript:
            return postscript(line);
        default:
            return RP_OK;
        }
    }

    static std::string ps_escape(const std::string &s) {
        std::string out;
        for (char c : s) {
            if (c == '(' || c == ')' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    }
    static std::string number(double v) {
        vstring n;
        n.length = 0;
        catreal(&n, &v, PS_DIGITS, PS_STEP, PS_PLAIN);
        return str(&n);
    }
    rp_replyval ps_line(const std::string &text) {
        bigvstring b;
        const std::string l = text + "\n";
        orve::cs_set(&b, l.data(), static_cast<int32_t>(std::min<size_t>(l.size(), LINE_CAP)));
        return writer(hcontext1, &b);
    }
    rp_replyval postscript(const std::string &line) {
        if (line.size() <= 1) return RP_OK;
        if (++line_count > page_length) return RP_OK;
        const std::string body = line.substr(0, line.size() - 1);
        rp_replyval r = ps_line("/SHOW_HEADERS where");
        if (failed(r)) return r;
        r = ps_line("{pop (" + ps_escape(body) + ") SHOW_HEADERS}");
        if (failed(r)) return r;
        std::string third = "{" + number(x) + " " + number(*y) + " moveto ";
        const size_t colon = body.find(':');
        std::string rest = body;
        if (colon != std::string::npos && !body.empty() && body[0] != ' ' && body[0] != '\t') {
            third += "exch dup setfont (" + ps_escape(body.substr(0, colon + 1)) +
                     ") show exch dup setfont ";
            rest = body.substr(colon + 1);
        }
        third += "(" + ps_escape(rest) + ") show} ifelse";
        r = ps_line(third);
        if (failed(r)) return r;
        *y -= size * spacing;
        return RP_OK;
    }

    // Wraps the label (first line of a field) and the value in the emphasis strings.
    void wrap(std::string &out, const std::string &text, int32_t bold, int32_t underline,
              int32_t reverse) const {
        if (thsemp & bold) out += bold_on;
        if (thsemp & underline) out += underline_on;
        if (thsemp & reverse) out += reverse_on;
        out += text;
        if (thsemp & reverse) out += reverse_off;
        if (thsemp & underline) out += underline_off;
        if (thsemp & bold) out += bold_off;
    }
    std::string emphasize(const std::string &line) {
        std::string out;
        size_t at = 0;
        if (do_label) {
            do_label = false;
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                wrap(out, line.substr(0, colon + 1), EMPH_LABEL_BOLD, EMPH_LABEL_UNDERLINE,
                     EMPH_LABEL_REVERSE);
                at = colon + 1;
            }
        }
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) out += line[at++];
        wrap(out, line.substr(at), EMPH_VALUE_BOLD, EMPH_VALUE_UNDERLINE, EMPH_VALUE_REVERSE);
        return out;
    }

    // The text with &, < and > as HTML entities (before any emphasis tags go in).
    static std::string escaped(const std::string &text) {
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            if (c == '&')
                out += "&amp;";
            else if (c == '<')
                out += "&lt;";
            else if (c == '>')
                out += "&gt;";
            else
                out += c;
        }
        return out;
    }

    // Hands one built line over; false when the field or the whole call ends. Trailing blanks
    // go only where the field ends (or where the line holds no value): before a fold they are
    // the value's own, and unfolding gives them back.
    bool put_line(std::string line, bool tab_line_break, he_line_buffer *src, bool field_end = true) {
        if (trim_trailing && field_end)
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        // A line of white space alone is never written: a reader takes it for the header's end.
        if (line.find_first_not_of(" \t") == std::string::npos) return true;
        if (html_escape) line = escaped(line);
        line += '\n';
        std::string out = line;
        if (thsemp != 0) out = emphasize(line);
        else if (tab_line_break && line[0] == ' ') out[0] = '\t';
        const rp_replyval r = emit(out);
        ++curmxl;
        curchl += static_cast<int32_t>(line.size());
        offset += static_cast<int64_t>(line.size());
        if (src && src->lsize <= 0 && offset - 1 > src->loffs)
            src->lsize = static_cast<int32_t>(offset - 1 - src->loffs);
        if (failed(r)) {
            status = r;
            return false;
        }
        return curmxl < thscul;
    }

    // ---- folding one value
    bool fold(std::string cur, std::string buf, he_line_buffer *src, bool catch_all_text) {
        // The character budget cuts the value.
        if (!buf.empty() && static_cast<int64_t>(curchl) + static_cast<int64_t>(buf.size()) > thschl) {
            const int64_t keep = std::max<int64_t>(1, static_cast<int64_t>(thschl) - curchl);
            buf.resize(static_cast<size_t>(std::min<int64_t>(keep, static_cast<int64_t>(buf.size()))));
            curchl = thschl;
        }
        if (buf.empty()) {
            while (!cur.empty() && (cur.back() == ' ' || cur.back() == '\t')) cur.pop_back();
            return put_line(cur, false, src);
        }
        int32_t len = static_cast<int32_t>(buf.size());
        // The position (1-based) of the value's last character other than a blank.
        int32_t last_text = static_cast<int32_t>(buf.find_last_not_of(" \t") + 1);
        auto is_blank = [&](int32_t p) { // p 1-based
            const char c = buf[static_cast<size_t>(p - 1)];
            return c == ' ' || c == '\t';
        };
        auto room = [&](const std::string &c, int32_t want) {
            return std::max<int32_t>(1, std::min<int32_t>(want, HE_OUTPUT_LINE_MAX - static_cast<int32_t>(c.size())));
        };
        int32_t line_limit = room(cur, thslil - static_cast<int32_t>(cur.size()));
        int32_t start = 0, position = 1;
        // A break at p leaves something other than blanks on the line being built.
        auto progress_at = [&](int32_t p) {
            int32_t run = p;
            while (run - 1 > start && is_blank(run - 1)) --run;
            return run > start + 1;
        };
        bool in_quotes = false, in_angles = false, after_comma = false, tab_line_break = false;
        int32_t comment_level = 0;
        // A labelled field may end its first line right after the label (the label's blank
        // opens the continuation); a catch-all field carries its label in its text, and an
        // empty first line would make the text continue the field before it.
        int32_t line_break = catch_all_text ? -1 : 0, quote_lb = -1, comment_lb = -1, token_lb = -1;
        int32_t open_lb = -1; // before a comment's '(' (a blank inserted)
        bool insert_blank = false;
        while (start < len) {
            int32_t comma_lb = -1;
            const int32_t remaining = len - start;
            // Where the scan of this line begins, and its state there (a shrunk blank run
            // scans the line again).
            const int32_t scan_from = position;
            const bool quotes_from = in_quotes, angles_from = in_angles, comma_from = after_comma;
            const int32_t comments_from = comment_level;
            bool whole_rest = false, blank_after = false, forced = false, shrunk = false;
            if (remaining <= line_limit && thsfoi == UNLIMITED && !folds_to_tabs) {
                whole_rest = true;
            } else {
                for (;;) {
                    const int32_t wend = start + std::min(remaining, line_limit);
                    int32_t item_count = 0;
                    bool stop = false;
                    int32_t prev_blank_at = -1;
                    while (position <= wend && !stop) {
                        const char c = buf[static_cast<size_t>(position - 1)];
                        const bool blank = c == ' ' || c == '\t';
                        if (c == ',' && !in_quotes && comment_level == 0 && !in_angles) {
                            after_comma = true;
                            if (structured != 0 && position < wend) token_lb = position + 1;
                            ++item_count;
                        } else if (c == '\\' && structured != 0 && (in_quotes || comment_level > 0)) {
                            ++position; // the next character is taken as it is
                        } else if (c == '(' && structured != 0 && !in_quotes) {
                            ++comment_level;
                            // Before a comment that follows blanks the blanks are the break;
                            // a break here would leave them alone on a line.
                            if (structured == 1 && position > start + 1 && !is_blank(position - 1))
                                open_lb = position;
                        } else if (c == ')' && structured != 0 && comment_level > 0) {
                            --comment_level;
                            if (comment_level == 0 && position < wend && structured == 1)
                                token_lb = position + 1;
                        } else if (c == '"' && comment_level == 0) {
                            in_quotes = !in_quotes;
                        } else if (c == '<' && structured != 0 && !in_quotes && comment_level == 0) {
                            in_angles = true;
                        } else if (c == '>' && !in_quotes && comment_level == 0) {
                            in_angles = false;
                        } else if (c == '=' && !in_quotes && comment_level == 0 && !in_angles &&
                                   thsfoi < 0 && prev_blank_at == position - 1 && prev_blank_at > start) {
                            int32_t b = prev_blank_at;
                            while (b - 1 > start && (buf[static_cast<size_t>(b - 2)] == ' ' ||
                                                     buf[static_cast<size_t>(b - 2)] == '\t'))
                                --b;
                            line_break = b;
                            stop = true;
                        } else if (c == '\t' && folds_to_tabs && progress_at(position) && position <= last_text) {
                            buf[static_cast<size_t>(position - 1)] = ' ';
                            line_break = position;
                            tab_line_break = true;
                            stop = true;
                        } else if (blank) {
                            // A fold mark with only blanks before it on the line, or with only
                            // blanks after it in the value: no line may hold blanks alone, so it
                            // is a blank like any other here.
                            if (folds_to_tabs && c == '\t') buf[static_cast<size_t>(position - 1)] = ' ';
                            const bool follows_comma = after_comma;
                            const int32_t foi = thsfoi < 0 ? -thsfoi : thsfoi;
                            // A break goes before the first blank of a run, so that the whole
                            // run opens the continuation and no line ends in blanks; the run
                            // that opens a continuation line is no break.
                            int32_t run = position;
                            while (run - 1 > start && (buf[static_cast<size_t>(run - 2)] == ' ' ||
                                                       buf[static_cast<size_t>(run - 2)] == '\t'))
                                --run;
                            // Blanks that end the value are no break: they stay on its last line.
                            const bool progress = run > start + 1 && run <= last_text;
                            if (follows_comma && item_count == foi && progress) {
                                line_break = run;
                                stop = true;
                            } else if (!in_quotes && comment_level == 0) {
                                if (progress) line_break = run;
                                if (follows_comma && progress) comma_lb = run;
                            } else if (comment_level > 0 && structured == 1) {
                                if (progress) comment_lb = run;
                            } else if (in_quotes) {
                                if (progress) quote_lb = run;
                            }
                        }
                        if (!stop) {
                            if (blank) prev_blank_at = position;
                            if (!blank && c != ',') after_comma = false;
                            ++position;
                        }
                    }
                    if (stop) {
                        forced = true;
                        break;
                    }
                    if (remaining < line_limit) {
                        whole_rest = true;
                        break;
                    }
                    if (line_break >= 0) break;
                    // No white space of the field's own in the window: the line grows, by the
                    // increment or else at once, up to 998 characters, before a fold that
                    // would add a blank the field does not have.
                    const int32_t widened =
                        room(cur, line_increment > 0 ? line_limit + line_increment : HE_OUTPUT_LINE_MAX);
                    if (widened > line_limit) {
                        line_limit = widened;
                        continue;
                    }
                    // Then a blank in a comment, then one in a quoted string (many readers
                    // take a quoted value, a boundary, only up to its line break).
                    if (comment_lb > start) {
                        line_break = comment_lb;
                        break;
                    }
                    if (quote_lb > start) {
                        line_break = quote_lb;
                        break;
                    }
                    // A line that opens with a run of blanks too long to share the line with
                    // the word after it (no line may hold blanks alone) has its run shrunk to
                    // one blank, and is scanned again, before a blank is inserted anywhere.
                    int32_t run_end = start + 1;
                    while (run_end <= len && is_blank(run_end)) ++run_end;
                    if (run_end > start + 2) {
                        const int32_t gone = run_end - start - 2;
                        buf.erase(static_cast<size_t>(start + 1), static_cast<size_t>(gone));
                        buf[static_cast<size_t>(start)] = ' ';
                        len = static_cast<int32_t>(buf.size());
                        if (last_text > start) last_text -= gone;
                        position = scan_from >= run_end ? scan_from - gone : start + 2;
                        in_quotes = quotes_from, in_angles = angles_from, after_comma = comma_from;
                        comment_level = comments_from;
                        line_break = quote_lb = comment_lb = token_lb = open_lb = -1;
                        shrunk = true;
                        break;
                    }
                    // Then after a token or before a comment, with a blank inserted, and last
                    // a hard cut.
                    if (token_lb > start) line_break = token_lb;
                    else if (open_lb > start) line_break = open_lb;
                    if (line_break > start) {
                        blank_after = !is_blank(line_break);
                        break;
                    }
                    line_break = start + line_limit + 1;
                    blank_after = true;
                    break;
                }
                if (shrunk) continue;
                if (!whole_rest && !forced && line_break > 0 && !blank_after) {
                    // Only a comma break that was found may replace the blank (none is -1); a
                    // token break only where a blank stands, since it may add none.
                    if (comma_lb > start && comma_lb > line_break - thslil / 2) line_break = comma_lb;
                    else if (token_lb > line_break - thslil / 3 && token_lb > start && token_lb < line_break &&
                             is_blank(token_lb))
                        line_break = token_lb;
                }
            }
            if (whole_rest) line_break = len + 1;
            if (line_break != 0 && line_break <= start + 1) { // no progress: cut hard
                line_break = start + line_limit + 1;
                blank_after = true;
            }
            if (line_break > 0) cur.append(buf, static_cast<size_t>(start), static_cast<size_t>(line_break - 1 - start));
            else // the label alone: its blank opens the continuation
                while (!cur.empty() && (cur.back() == ' ' || cur.back() == '\t')) cur.pop_back();
            if (!put_line(cur, tab_line_break, src, whole_rest || line_break - 1 <= start)) return false;
            cur.clear();
            if (line_break == 0) {
                insert_blank = true;
            } else {
                insert_blank = blank_after;
                start = line_break - 1;
            }
            if (whole_rest) break;
            if (insert_blank) cur = " ";
            if (position < start + 1) position = start + 1;
            line_limit = room(cur, thslil);
            // The scan goes on from where it stopped: the fallback breaks it found past the new
            // line's start stay (else a line whose scan went far would be cut hard).
            line_break = -1;
            if (quote_lb <= start + 1) quote_lb = -1;
            if (comment_lb <= start + 1) comment_lb = -1;
            if (open_lb <= start + 1) open_lb = -1;
            if (token_lb <= start + 1) token_lb = -1;
        }
        return true;
    }

    // ---- FILL and ADD texts with their references; false when the text is dropped.
    bool expand(const std::string &text, std::string &out) {
        out.clear();
        size_t amp = std::string::npos; // position in out of the reference's '&'
        int phase = 0;                  // 0 text, 1 after '&', 2 name, 3 default
        std::string name, def;
        bool has_default = false;
        for (char c : text) {
            out += c;
            switch (phase) {
            case 0:
                if (c == '&') {
                    amp = out.size() - 1;
                    phase = 1;
                }
                break;
            case 1:
                if (c == '/') {
                    phase = 2;
                    name.clear();
                    def.clear();
                    has_default = false;
                } else if (c == '&') {
                    amp = out.size() - 1;
                } else {
                    phase = 0;
                }
                break;
            case 2:
            case 3:
                if (phase == 2 && c == '&') {
                    amp = out.size() - 1;
                    phase = 1;
                } else if (phase == 2 && c == ':') {
                    if (name.empty()) {
                        out.erase(out.size() - 2, 1); // only the '/' goes
                        phase = 0;
                        break;
                    }
                    has_default = true;
                    phase = 3;
                } else if (c == '/') {
                    if (name.empty() && phase == 2) {
                        out.pop_back(); // "&//" writes "&/"
                        phase = 0;
                        break;
                    }
                    std::string value;
                    if (!lookup(name, value)) {
                        if (!has_default) return false;
                        value = def;
                    }
                    out.resize(amp);
                    out += value;
                    phase = 0;
                } else if (phase == 2) {
                    name += c;
                } else {
                    def += c;
                }
                break;
            }
        }
        return true;
    }
    bool lookup(const std::string &name, std::string &value) {
        if (name.size() == 1 && name[0] >= '0' && name[0] <= '9' && opts) {
            value = str(&opts->subst[name[0] - '0']);
            if (!value.empty()) return true;
        }
        vstring n;
        orve::cs_set(&n, name.data(), static_cast<int32_t>(std::min<size_t>(name.size(), 256)));
        const he_line_types t = he_find_label(&n);
        if (!he_catch_all(t)) {
            if (first[t]) {
                value.assign(first[t]->ltext.body, static_cast<size_t>(orve::cs_len(&first[t]->ltext)));
                return !value.empty();
            }
            return false;
        }
        vstring result;
        result.length = 0;
        if (os_get_tailor(&n, &result) == 1) {
            value = str(&result);
            return !value.empty();
        }
        return false;
    }

    std::string decoded(const bigvstring *text, const bigvstringl *over) {
        std::string plain = long_text(text, over);
        if (!decoding) return plain;
        bigvstring d;
        bigvstringl *dl = nullptr;
        bool copied = false;
        he_decode_bigvstring(text, over, &d, &dl, cs1, cs2, &copied, 0, nullptr);
        if (copied) plain = long_text(&d, dl);
        dispose_bigvstringl_list(&dl);
        return plain;
    }

    // ---- one field
    bool write_field(int32_t t, he_line_buffer *line, const std::string *filltext) {
        const he_header_display *d = opts ? &opts->headers[t] : nullptr;
        do_label = true;
        std::string cur;
        if (line && line->lpref >= 0) cur += std::to_string(line->lpref);
        const size_t prefix = cur.size();
        int64_t loffs = offset + static_cast<int64_t>(prefix);
        if (!he_catch_all(t)) {
            std::string label;
            if (d && d->relabel) label = str(&d->relabel->val) + ":";
            else label.assign(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length));
            cur += label;
            if (static_cast<int32_t>(cur.size()) < label_alignment)
                cur.append(static_cast<size_t>(label_alignment + 1) - cur.size(), ' ');
            else
                cur += ' ';
            loffs += static_cast<int64_t>(label.size()) + 1;
        }
        std::string value;
        if (line) {
            line->loffs = static_cast<int32_t>(loffs);
            line->lsize = 0;
            value = decoded(&line->ltext, line->lover);
            if (thseud > 0) {
                for (he_line_buffer *l = line->lnext; l; l = l->lnext) {
                    if (thseud == 2) value += ',';
                    value += ' ';
                    value += decoded(&l->ltext, l->lover);
                }
            }
        } else {
            value = *filltext;
            if (decoding) {
                bigvstring b;
                bigvstringl *bl = nullptr;
                orve::long_value_builder lb;
                lb.put(value.data(), static_cast<int32_t>(value.size()));
                lb.finish(&b, &bl);
                value = decoded(&b, bl);
                dispose_bigvstringl_list(&bl);
            }
        }
        if (line && keep_lines && write_kept(t, line, value, d)) return status_going();
        // A NUL or a CR that the line reader kept inside a value is written as a blank: a peer
        // could take either as the end of the line, and the rest as a header line of its own.
        // In the label of a catch-all line it is written as '?': a blank there could make a
        // known label of it ("To\0:" would be read as a To field).
        auto nul_or_cr = [](char c) { return c == '\0' || c == '\r'; };
        if (he_catch_all(t) && line && !leads(line)) {
            const size_t colon = value.find(':');
            if (colon != std::string::npos)
                std::replace_if(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(colon), nul_or_cr, '?');
        }
        std::replace_if(value.begin(), value.end(), nul_or_cr, ' ');
        return fold(cur, value, line, he_catch_all(t));
    }

    // The lines a field came with (header_kept.h), when its text is still what the reader
    // stored and the field is written plainly: its own label, no prefix, no join, emphasis or
    // budget of the options. False when the field is to be folded instead (nothing written).
    bool write_kept(int32_t t, he_line_buffer *line, const std::string &value, const he_header_display *d) {
        if (decoding || html_escape || out_method == to_postscript || folds_to_tabs || thseud != 0 ||
            thsemp != 0 || line->lpref >= 0 || (d && d->relabel) || thschl != UNLIMITED ||
            thscul != UNLIMITED || thsmxl != UNLIMITED || thsfoi != UNLIMITED)
            return false;
        const std::string *kept = orve::he_kept_lines(line, value);
        if (kept == nullptr) return false;
        const std::string label =
            he_catch_all(t) ? std::string()
                         : std::string(he_text_labels[t].body, static_cast<size_t>(he_text_labels[t].length));
        std::vector<std::string> lines;
        for (size_t at = 0;;) {
            const size_t nl = kept->find('\n', at);
            lines.push_back((lines.empty() ? label : std::string()) +
                            kept->substr(at, nl == std::string::npos ? std::string::npos : nl - at));
            if (lines.back().size() > static_cast<size_t>(HE_OUTPUT_LINE_MAX)) return false;
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        size_t lead = label.size();
        while (lead < lines[0].size() && (lines[0][lead] == ' ' || lines[0][lead] == '\t')) ++lead;
        line->loffs = static_cast<int32_t>(offset + static_cast<int64_t>(lead));
        line->lsize = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            if (!put_line(lines[i], false, line, i + 1 == lines.size())) break;
        return true;
    }
    // What write_field answers after a field: false when the call ends.
    bool status_going() const { return !failed(status) && curmxl < thscul; }

    // A catch-all text that begins with a blank (a header whose first line was a continuation),
    // or with a NUL or CR, which is written as one, would continue whatever field stood before
    // it: such lines are written ahead of every field, where they continue none, and are
    // skipped in their type's turn.
    static bool leads(const he_line_buffer *l) {
        if (!he_catch_all(l->ltype) || l->ltext.length == 0) return false;
        const char c = l->ltext.body[0];
        return c == ' ' || c == '\t' || c == '\0' || c == '\r';
    }

    // Resent fields and the Received fields between them form blocks whose order means
    // something (RFC 5322 3.6.6, 3.6.7): when the header holds resent fields they are written
    // with the Received fields, in the order the lines came (the woven list), in Received's
    // turn. A resent type that its options put at another precedence, group or join keeps its
    // own turn.
    static constexpr he_line_types resent_types[] = {
        he_resent_bcc,        he_resent_cc,     he_resent_date, he_resent_from,          he_resent_message_id,
        he_resent_reply_to,   he_resent_sender, he_resent_to,   he_resent_wide_reply_to,
    };
    static bool resent(int32_t t) {
        return std::find(std::begin(resent_types), std::end(resent_types), t) != std::end(resent_types);
    }
    bool in_trace_block(int32_t t) const {
        if (t == he_received) return true;
        if (!resent(t)) return false;
        if (!opts) return true;
        const he_header_display &d = opts->headers[t], &r = opts->headers[he_received];
        return d.precedence == r.precedence && !d.group && d.eudora == 0;
    }

    // The option values of type t (the engine's ths* and structured).
    void load_type(int32_t t) {
        const he_header_display *d = opts ? &opts->headers[t] : nullptr;
        thsmax = d ? d->maximum : UNLIMITED;
        thsmxl = d ? d->maxlines : UNLIMITED;
        thscul = d ? d->cutlines : UNLIMITED;
        thschl = d ? d->maxchars : UNLIMITED;
        thsfoi = d ? d->folditems : UNLIMITED;
        thsemp = d ? d->emphasis : 0;
        thsgrp = d ? d->group : false;
        thseud = d ? d->eudora : 0;
        thslil = d && d->linelength > 0 ? d->linelength : line_length;
        const he_rewrite_codes code = he_rewrite_flags[t];
        if (thseud > 0 && (code == rewrite_forward || code == rewrite_backward || code == rewrite_forw_env ||
                           code == rewrite_back_env))
            thseud = 2;
        structured = code == rewrite_mixer ? -1 : (code == no_rewriting || code == rewrite_text) ? 0 : 1;
    }

    // What a type has written so far (fields, lines, characters) where its lines are written
    // outside its own turn.
    struct budget {
        int32_t fields = 0, lines = 0, chars = 0;
    };
    // Writes line l as its type's next field while the type's budgets last; false when the
    // call ends.
    bool write_counted(he_line_buffer *l, budget &b) {
        const int32_t t = l->ltype;
        load_type(t);
        if (b.chars >= thschl || b.fields >= thsmax || b.lines >= thsmxl || b.lines >= thscul) return true;
        curmax = b.fields;
        curmxl = b.lines;
        curchl = b.chars;
        if (!write_field(t, l, nullptr) && failed(status)) return false;
        b.fields = curmax + 1;
        b.lines = curmxl;
        b.chars = curchl;
        return true;
    }

    bool write_leading_lines() {
        for (const int32_t t : catch_all_types) {
            if (!first[t] || (opts && opts->headers[t].eudora != 0)) continue;
            budget own;
            for (he_line_buffer *l = first[t]; l; l = l->lnext)
                if (leads(l) && !write_counted(l, own)) return false;
        }
        return true;
    }

    bool write_trace_block() {
        std::vector<budget> used(HE_TYPE_COUNT);
        std::vector<const he_line_buffer *> written;
        auto done = [&](const he_line_buffer *l) {
            return std::find(written.begin(), written.end(), l) != written.end();
        };
        auto member = [&](const he_line_buffer *l) {
            for (const he_line_buffer *m = first[l->ltype]; m; m = m->lnext)
                if (m == l) return true;
            return false;
        };
        size_t lines = 0; // a broken woven list ends the walk
        for (int32_t t = 0; t < HE_TYPE_COUNT; ++t)
            for (const he_line_buffer *l = first[t]; l; l = l->lnext) ++lines;
        size_t steps = 0;
        for (he_line_buffer *l = first[he_weave_first]; l && steps < lines; l = l->lwnex, ++steps) {
            if (l->ltype < 0 || l->ltype >= HE_TYPE_COUNT || !in_trace_block(l->ltype) || done(l) || !member(l))
                continue;
            written.push_back(l);
            if (!write_counted(l, used[l->ltype])) return false;
        }
        // Lines that the woven list does not hold follow in type order.
        for (int32_t n = 0; n < HE_TYPE_COUNT; ++n) {
            const int32_t t = he_output_order[n];
            if (!in_trace_block(t)) continue;
            for (he_line_buffer *l = first[t]; l; l = l->lnext)
                if (!done(l) && !write_counted(l, used[t])) return false;
            last[t] = nullptr;
        }
        return true;
    }
    bool has_trace_block() const {
        if (opts && (opts->headers[he_received].group || opts->headers[he_received].eudora != 0)) return false;
        for (const int32_t t : resent_types)
            if (first[t] && in_trace_block(t)) return true;
        return false;
    }

    void write_type(int32_t t) {
        if (t == he_received && has_trace_block()) {
            if (!write_trace_block()) return;
            load_type(t);
        }
        curmax = curmxl = curchl = 0;
        if (first[t]) fills[t] = nullptr;
        while ((last[t] || fills[t] || adds[t]) && curchl < thschl && curmax < thsmax &&
               curmxl < thsmxl && curmxl < thscul) {
            bool written = true;
            if (last[t]) {
                he_line_buffer *l = last[t];
                last[t] = thseud > 0 ? nullptr : l->lnext;
                if (thseud == 0 && leads(l)) continue; // written at the top
                if (!write_field(t, l, nullptr) && failed(status)) return;
            } else {
                vstringl **cursor = fills[t] ? &fills[t] : &adds[t];
                const std::string raw = str(&(*cursor)->val);
                *cursor = (*cursor)->link;
                std::string text;
                written = expand(raw, text);
                if (written && !write_field(t, nullptr, &text) && failed(status)) return;
            }
            if (!written) continue;
            ++curmax;
            if (thsgrp && (last[t] || fills[t] || adds[t])) {
                curmax = thsmax;
                another_pass = true;
            }
        }
        if (!thsgrp) {
            last[t] = nullptr;
            fills[t] = adds[t] = nullptr;
        }
    }

    rp_replyval run() {
        for (int32_t t = 0; t < HE_TYPE_COUNT; ++t) {
            last[t] = first[t];
            fills[t] = opts ? opts->headers[t].fillin : nullptr;
            adds[t] = opts ? opts->headers[t].addin : nullptr;
        }
        const int32_t minprec = opts ? opts->minprec : 0, maxprec = opts ? opts->maxprec : 0;
        if (!write_leading_lines()) return status;
        for (int32_t p = minprec; p <= maxprec; ++p) {
            do {
                another_pass = false;
                for (int32_t n = 0; n < HE_TYPE_COUNT; ++n) {
                    const int32_t t = he_output_order[n];
                    // A type with no line and no text to fill or add writes nothing (Received's
                    // turn may write the resent block).
                    if (!last[t] && !fills[t] && !adds[t] && t != he_received) continue;
                    const he_header_display *d = opts ? &opts->headers[t] : nullptr;
                    if ((d ? d->precedence : p) != p) continue;
                    load_type(t);
                    write_type(t);
                    if (failed(status)) return status;
                }
            } while (another_pass);
        }
        return status;
    }
};

rp_replyval he_write_line_dummy(void *, const bigvstring *) { return DUMMY_WRITER_REPLY; }

// An engine for the header `first` at the line length, increment and label alignment, under the
// options; the caller sets where its lines go.
std::unique_ptr<engine> make_engine(he_header first, int32_t line_length, int32_t line_increment,
                                    int32_t label_alignment, const he_header_options *he_options, bool keep_lines) {
    auto e = std::make_unique<engine>();
    e->keep_lines = keep_lines;
    e->first = first;
    e->line_length = line_length;
    e->line_increment = line_increment;
    e->label_alignment = label_alignment;
    e->opts = he_options;
    return e;
}

rp_replyval write_trimmed(he_header first, int32_t line_length, int32_t line_increment, int32_t label_alignment,
                          const he_header_options *he_options, bigvstringl **current_first,
                          bigvstringl **current_last, bool keep_lines) {
    *current_first = *current_last = nullptr;
    auto e = make_engine(first, line_length, line_increment, label_alignment, he_options, keep_lines);
    e->out_method = to_chain;
    e->chain_first = current_first;
    e->chain_last = current_last;
    e->writer = he_write_line_dummy;
    return e->run();
}

rp_replyval write_aligned(he_header first, int32_t line_length, int32_t line_increment, int32_t label_alignment,
                          const he_header_options *he_options, const he_header_read_options *read_options,
                          void *hcontext1, he_line_writer he_write_line, bool keep_lines) {
    auto e = make_engine(first, line_length, line_increment, label_alignment, he_options, keep_lines);
    e->trim_trailing = !read_options || read_options->trim_trailing;
    e->folds_to_tabs = read_options && read_options->folds_to_tabs;
    e->hcontext1 = hcontext1;
    e->writer = he_write_line;
    return e->run();
}

} // namespace

rp_replyval he_write_aligned_header(he_header first, int32_t line_length, int32_t line_increment,
                                    int32_t label_alignment, const he_header_options *he_options,
                                    const he_header_read_options *read_options, void *hcontext1,
                                    he_line_writer he_write_line) {
    return write_aligned(first, line_length, line_increment, label_alignment, he_options, read_options, hcontext1,
                         he_write_line, false);
}

rp_replyval he_write_trimmed_header(he_header first, int32_t line_length, int32_t line_increment,
                                    int32_t label_alignment, const he_header_options *he_options,
                                    bigvstringl **current_first, bigvstringl **current_last) {
    return write_trimmed(first, line_length, line_increment, label_alignment, he_options, current_first,
                         current_last, false);
}

rp_replyval orve::he_write_kept_header(he_header first, int32_t line_length, int32_t line_increment,
                                       int32_t label_alignment, const he_header_options *he_options,
                                       const he_header_read_options *read_options, void *hcontext1,
                                       he_line_writer he_write_line) {
    return write_aligned(first, line_length, line_increment, label_alignment, he_options, read_options, hcontext1,
                         he_write_line, true);
}

rp_replyval orve::he_write_kept_trimmed_header(he_header first, int32_t line_length, int32_t line_increment,
                                               int32_t label_alignment, const he_header_options *he_options,
                                               bigvstringl **current_first, bigvstringl **current_last) {
    return write_trimmed(first, line_length, line_increment, label_alignment, he_options, current_first,
                         current_last, true);
}

rp_replyval he_write_decoded_header(he_header first, int32_t line_length,
                                    const he_header_options *he_options, const vstring *bold_on,
                                    const vstring *bold_off, const vstring *underline_on,
                                    const vstring *underline_off, const vstring *reverse_on,
                                    const vstring *reverse_off, const vstring *charset_name_1,
                                    const vstring *charset_name_2, void *hcontext1,
                                    he_line_writer he_write_line, bool html_escape) {
    auto e = std::make_unique<engine>();
    e->first = first;
    e->line_length = line_length;
    e->line_increment = line_length / 4;
    e->opts = he_options;
    e->decoding = true;
    e->html_escape = html_escape;
    e->cs1 = charset_name_1;
    e->cs2 = charset_name_2;
    e->bold_on = str(bold_on);
    e->bold_off = str(bold_off);
    e->underline_on = str(underline_on);
    e->underline_off = str(underline_off);
    e->reverse_on = str(reverse_on);
    e->reverse_off = str(reverse_off);
    e->hcontext1 = hcontext1;
    e->writer = he_write_line;
    return e->run();
}

rp_replyval he_header_trimmed_to_ps(he_header first, const he_header_options *he_options,
                                    const double *size, const double *spacing, const double *x,
                                    double *y, int32_t line_length, int32_t page_length,
                                    void *hcontext1, he_line_writer ps_write_line) {
    auto e = std::make_unique<engine>();
    e->first = first;
    e->line_length = line_length;
    e->opts = he_options;
    e->out_method = to_postscript;
    e->size = *size;
    e->spacing = *spacing;
    e->x = *x;
    e->y = y;
    e->page_length = page_length;
    e->hcontext1 = hcontext1;
    e->writer = ps_write_line;
    const std::string sz = engine::number(*size);
    rp_replyval r = e->ps_line("/Courier-Bold findfont " + sz + " scalefont");
    if (failed(r)) return r;
    r = e->ps_line("/Courier findfont " + sz + " scalefont");
    if (failed(r)) return r;
    r = e->run();
    if (failed(r)) return r;
    return e->ps_line("pop pop");
}

rp_replyval he_header_to_md(he_header header, md_type *md) {
    rp_replyval r = HE_MD_EMPTY;
    for (int32_t t = 0; t < HE_TYPE_COUNT; ++t)
        for (he_line_buffer *l = header[t]; l; l = l->lnext) {
            md_bigvstring(md, &l->ltext, true);
            r = HE_MD_FED;
        }
    return r;
}
