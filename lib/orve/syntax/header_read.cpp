/* header_read.cpp - the two header readers and the 8-bit check (see header_read.h).
 *
 * Shared by both readers: the tracking of quotes, comments and escapes (Tracker) and the
 * appending of characters to a line's text, 1024 characters in ltext and then in overflow
 * nodes of 1024 each, kept in order at the end of the line's chain.
 *
 * A first line that begins with a blank continues no field: both readers keep it whole, its
 * blank (under folds_to_tabs, a tab) included, as an he_other line, so that it is never written
 * as a field. The blanks of a fold that opens a known field's value are no part of the value,
 * like those after the colon.
 */
#include "syntax/header_read.h"

#include <cstring>
#include <string>

#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"
#include "os/eightbit.h"

namespace {

constexpr rp_replyval RP_EOF = 139;

struct Tracker {
    bool quoted = false;
    bool literal = false;
    int32_t comment = 0;

    void reset() { quoted = literal = false, comment = 0; }
    void step(char c) {
        if (literal) {
            literal = false;
            return;
        }
        if (c == '\\') {
            if (quoted || comment > 0) literal = true;
            return;
        }
        if (c == '"' && comment == 0) {
            quoted = !quoted;
        } else if (c == '(' && !quoted) {
            comment++;
        } else if (c == ')' && !quoted && comment > 0) {
            comment--;
        }
    }
};

// Appends c to the line's text: ltext while it has room, then the node being filled (*over),
// then a new node at the end of the chain.
void put_char(he_line_buffer *line, bigvstringl **over, char c) {
    if (*over == nullptr && line->ltext.length < LONG_VALUE_PART) {
        line->ltext.body[line->ltext.length++] = c;
        return;
    }
    if (*over == nullptr || (*over)->val.length >= LONG_VALUE_PART) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        if (*over) {
            (*over)->link = n;
        } else if (line->lover) {
            bigvstringl *tail = line->lover;
            while (tail->link) tail = tail->link;
            tail->link = n;
        } else {
            line->lover = n;
        }
        *over = n;
    }
    (*over)->val.body[(*over)->val.length++] = c;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Text fields keep the white space of their folds; so do trace fields, which no later hop may
// change (RFC 5321 4.4).
bool keeps_fold_blanks(he_line_types t) {
    const he_rewrite_codes code = he_rewrite_flags[t];
    return code == no_rewriting || code == rewrite_text || code == rewrite_received;
}

void trim_text(bigvstring *t) {
    while (t->length > 0 && blank(t->body[t->length - 1])) t->length--;
}

// trim_text, keeping what it takes in *tail.
void trim_text(bigvstring *t, std::string *tail) {
    const int32_t end = t->length;
    trim_text(t);
    tail->assign(t->body + t->length, static_cast<size_t>(end - t->length));
}

// A fold keeps the blanks before its line break where it keeps its own: in text fields and
// inside a quoted string.
bool fold_keeps_blanks(he_line_types t, bool quoted) { return keeps_fold_blanks(t) || quoted; }

bool line_has_text(const he_line_buffer *l) { return l->ltext.length > 0 || l->lover != nullptr; }

// The whole-line reader's state.
struct LegalReader {
    he_line_buffer **first;
    void *context;
    he_read_line_routine read;
    bool trim_trailing;
    bool folds_to_tabs;
    he_line_buffer *last[HE_TYPE_COUNT] = {};
    he_line_types current_item = he_other;
    bigvstringl *current_over = nullptr;
    Tracker track{};
    int32_t line_count = 0;
    // The piece just read has no line end: the next read continues the same line.
    bool continues = false;
    // The blanks trim_trailing took from the end of the last physical line.
    std::string trimmed{};
    // The field whose lines are kept (header_kept.h) and its bytes after the colon so far.
    he_line_buffer *kept_line = nullptr;
    std::string kept_bytes{};

    void keep_end() {
        if (kept_line != nullptr) orve::he_keep_lines(kept_line, std::move(kept_bytes));
        kept_line = nullptr;
        kept_bytes.clear();
    }

    // Reads one physical line, or the next piece of one; false with *result set when the
    // routine failed.
    bool read_line(bigvstring *line, rp_replyval *result) {
        line->length = 0;
        continues = false;
        if (line_count >= HE_MAX_HEADER_LINES) return true;
        const rp_replyval r = read(context, line);
        line_count++;
        if (r == RP_EOF) {
            line->length = 0;
            return true;
        }
        if ((r & 0xff) >= 128) {
            *result = r;
            return false;
        }
        int32_t n = orve::cs_len(line);
        continues = r == HE_RP_LINE_CONTINUES;
        if (!continues) {
            if (n > 0 && line->body[n - 1] == '\n') n--;
            if (n > 0 && line->body[n - 1] == '\r') n--;
        }
        line->length = n;
        // Tabs become blanks first, so that blanks trimmed here and put back at a fold are
        // text like the rest of the line, never taken for a fold mark.
        if (folds_to_tabs)
            for (int32_t i = 0; i < line->length; i++)
                if (line->body[i] == '\t') line->body[i] = ' ';
        // Blanks at the end of a piece stand inside the line.
        trimmed.clear();
        if (trim_trailing && !continues) trim_text(line, &trimmed);
        return true;
    }

    he_line_buffer *make_line(he_line_types t) {
        keep_end();
        he_line_buffer *l = orve::he_make_line(t);
        orve::he_append_line(l, first, last[t]);
        last[t] = l;
        current_item = t;
        current_over = nullptr;
        track.reset();
        return l;
    }

    void append(he_line_buffer *l, const char *p, int32_t n) {
        for (int32_t i = 0; i < n; i++) {
            track.step(p[i]);
            put_char(l, &current_over, p[i]);
        }
    }

    void labelled(bigvstring *line) {
        const char *colon =
            static_cast<const char *>(std::memchr(line->body, ':', static_cast<size_t>(line->length)));
        int32_t c = colon ? static_cast<int32_t>(colon - line->body) : -1;
        he_line_types t = he_other;
        if (c > 0) {
            // "Subject  :" reads as "Subject:  ": the colon moves left over the blanks.
            while (c > 1 && blank(line->body[c - 1])) {
                line->body[c] = ' ';
                line->body[c - 1] = ':';
                c--;
            }
            bigvstring label;
            orve::cs_set(&label, line->body, c + 1);
            t = he_find_label(&label);
        }
        he_line_buffer *l = make_line(t);
        const bool whole = he_catch_all(t);
        if (c > 0 && !folds_to_tabs) {
            kept_line = l;
            const int32_t from = whole ? 0 : c + 1;
            kept_bytes.assign(line->body + from, static_cast<size_t>(line->length - from));
        }
        if (whole) {
            append(l, line->body, line->length);
            return;
        }
        int32_t v = c + 1;
        while (v < line->length && blank(line->body[v])) v++;
        append(l, line->body + v, line->length - v);
    }

    // The rest of a line too long for one read, appended to the line it belongs to as it
    // stands: no fold, no label.
    void rest_of_line(const bigvstring *line) {
        he_line_buffer *l = last[current_item];
        if (l == nullptr) l = make_line(current_item);
        kept_line = nullptr; // a line longer than one read goes out folded
        append(l, line->body, line->length);
    }

    // tail: the blanks trimmed from the end of the line before.
    void continuation(const bigvstring *line, const std::string &tail) {
        he_line_buffer *l = last[current_item];
        if (l == nullptr) {
            // The header's first line: it continues no field and keeps its blank (its fold
            // mark), as the push reader keeps it, so that it is never written as a field.
            l = make_line(current_item);
            const char mark = folds_to_tabs ? '\t' : line->body[0];
            track.step(mark);
            put_char(l, &current_over, mark);
            append(l, line->body + 1, line->length - 1);
            return;
        }
        if (l == kept_line) {
            kept_bytes += tail;
            kept_bytes += '\n';
            kept_bytes.append(line->body, static_cast<size_t>(line->length));
        }
        if (!line_has_text(l) && !he_catch_all(current_item)) {
            // A value still empty: the fold's blanks stand where the blanks after the colon
            // stand, and are no part of it.
            int32_t v = 0;
            while (v < line->length && blank(line->body[v])) v++;
            append(l, line->body + v, line->length - v);
            return;
        }
        if (line_has_text(l) && fold_keeps_blanks(current_item, track.quoted))
            for (char c : tail) put_char(l, &current_over, c);
        int32_t p = 1;
        if (!keeps_fold_blanks(current_item) && !track.quoted && !track.literal)
            while (p < line->length - 1 && blank(line->body[p])) p++;
        if (p > line->length) return;
        if (line_has_text(l)) {
            p--;
            char sep = line->body[p];
            if (!keeps_fold_blanks(current_item) && !track.quoted) sep = ' ';
            if (folds_to_tabs) sep = '\t';
            track.step(sep);
            put_char(l, &current_over, sep);
            p++;
        }
        append(l, line->body + p, line->length - p);
    }
};

bool mailbox_separator(const bigvstring &line) {
    if (line.length < 5) return false;
    for (int i = 0; i < 4; i++)
        if (::upper_case(static_cast<unsigned char>(line.body[i])) != "FROM"[i]) return false;
    return blank(line.body[4]);
}

} // namespace

rp_replyval he_read_legal_header(he_header first_, void *hcontext1_,
                                 he_read_line_routine he_read_line_,
                                 const he_header_read_options *options) {
    he_init_header(first_);
    LegalReader r{first_, hcontext1_, he_read_line_, options ? options->trim_trailing != 0 : true,
                  options ? options->folds_to_tabs != 0 : false};
    rp_replyval failure = RP_OK;
    bigvstring line;
    if (!r.read_line(&line, &failure)) return failure;
    if (mailbox_separator(line)) {
        // The separator goes, with any further pieces of it.
        bool more = true;
        while (more) {
            more = r.continues;
            if (!r.read_line(&line, &failure)) return failure;
        }
    }
    std::string tail; // trimmed from the line before
    while (line.length > 0) {
        if (blank(line.body[0])) {
            r.continuation(&line, tail);
        } else {
            r.labelled(&line);
        }
        while (r.continues) {
            if (!r.read_line(&line, &failure)) return failure;
            r.rest_of_line(&line);
        }
        tail = r.trimmed;
        if (!r.read_line(&line, &failure)) return failure;
    }
    r.keep_end();
    return RP_OK;
}

namespace {

// The push reader's appending of one byte of text (step 4).
void push_append(he_state *s, char c, bool fold_mark = false) {
    he_line_buffer *l = s->line_state;
    if (!fold_mark && s->folds_to_tabs && c == '\t') c = ' ';
    Tracker t{s->quoted, s->literal, s->comment};
    t.step(c);
    s->quoted = t.quoted, s->literal = t.literal, s->comment = t.comment;
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 128) l->l8bit = true;
    if (u == 27) l->lesc = true;
    put_char(l, &s->line_last, c);
}

he_line_buffer *other_tail(he_state *s, he_header header) {
    if (s->line_other) return s->line_other;
    he_line_buffer *t = header[he_other];
    while (t && t->lnext) t = t->lnext;
    return t;
}

void start_line(he_state *s, he_header header) {
    orve::he_kept_field_end(s->kept, s->trim_trailing);
    he_line_buffer *l = orve::he_make_line(he_other);
    orve::he_append_line(l, header, other_tail(s, header));
    s->line_other = l;
    s->line_state = l;
    s->line_last = nullptr;
    s->comment = 0;
    s->quoted = s->literal = false;
    s->trimmed.clear();
}

void end_line(he_state *s) {
    if (s->line_state == nullptr || s->line_done == 0) return;
    s->line_done = 0;
    s->trimmed.clear();
    if (!s->trim_trailing) return;
    if (s->line_last) {
        trim_text(&s->line_last->val, &s->trimmed);
    } else {
        trim_text(&s->line_state->ltext, &s->trimmed);
    }
}

// A ':' ends the label: classify the line and move it to its type's list.
void end_label(he_state *s, he_header header) {
    he_line_buffer *l = s->line_state;
    trim_text(&l->ltext);
    orve::cs_catchar(&l->ltext, ':');
    const he_line_types t =
        l->ltext.length >= HE_PUSH_LABEL_LIMIT ? he_other : he_find_label(&l->ltext);
    if (t != he_other) {
        // Out of the end of the he_other list...
        if (l->lprev) {
            l->lprev->lnext = nullptr;
        } else if (header[he_other] == l) {
            header[he_other] = nullptr;
        }
        s->line_other = l->lprev;
        l->lprev = nullptr;
        // ... and onto the end of its own list; the woven list keeps it where it is.
        he_line_buffer *after = s->line_cache[t];
        if (after == nullptr && header[t]) {
            after = header[t];
            while (after->lnext) after = after->lnext;
        }
        l->ltype = t;
        l->lnext = nullptr;
        if (after) {
            after->lnext = l;
            l->lprev = after;
        } else {
            header[t] = l;
        }
        s->line_cache[t] = l;
    }
    if (he_catch_all(t)) {
        s->line_done = -2;
    } else {
        l->ltext.length = 0;
        s->line_done = -3;
    }
    if (!s->folds_to_tabs) orve::he_kept_begin(s->kept, l);
}

} // namespace

void he_push_header(he_state **push_state, he_header header, const char *line, int32_t length,
                    const he_header_read_options *options) {
    if (*push_state == nullptr) {
        he_state *s = new he_state();
        he_init_header(s->line_cache);
        s->trim_trailing = options ? options->trim_trailing != 0 : true;
        s->folds_to_tabs = options ? options->folds_to_tabs != 0 : false;
        *push_state = s;
    }
    he_state *s = *push_state;
    const bool last = length < 0;
    const int32_t n = last ? (length == INT32_MIN ? INT32_MAX : -length) : length;
    for (int32_t i = 0; i < n && line != nullptr; i++) {
        const char c = line[i];
        if (c == '\r' || c == '\n') {
            end_line(s);
            if (orve::he_kept_line_end(s->kept, c)) orve::he_kept_field_end(s->kept, s->trim_trailing);
            continue;
        }
        orve::he_kept_content(s->kept);
        if (s->line_state == nullptr) start_line(s, header);
        switch (s->line_done) {
        case 0:
            if (blank(c) && !line_has_text(s->line_state) && !he_catch_all(s->line_state->ltype)) {
                // A value still empty: the fold's blanks go, like those after the colon
                // (and are kept with them, so that the field can leave as it came).
                orve::he_kept_lead(s->kept, '\n');
                orve::he_kept_lead(s->kept, c);
                s->trimmed.clear();
                s->line_done = -3;
                break;
            }
            if (blank(c)) {
                // The blanks that ended the folded line stand before the fold's own. They
                // were tracked when they came.
                he_line_buffer *l = s->line_state;
                orve::he_kept_fold(s->kept, c, s->trimmed);
                if (line_has_text(l) && fold_keeps_blanks(l->ltype, s->quoted))
                    for (char t : s->trimmed) put_char(l, &s->line_last, t);
                s->trimmed.clear();
                push_append(s, s->folds_to_tabs ? '\t' : c, true);
                s->line_done = 1;
                break;
            }
            start_line(s, header);
            s->line_done = -1;
            [[fallthrough]];
        case -1:
            if (c == ':') {
                end_label(s, header);
            } else {
                push_append(s, c);
                if (s->line_last) s->line_done = -4;
            }
            break;
        case -3:
            if (blank(c)) {
                orve::he_kept_lead(s->kept, c);
                break;
            }
            orve::he_kept_value(s->kept, c);
            push_append(s, c);
            s->line_done = -4;
            break;
        case -2:
            if (blank(c)) {
                orve::he_kept_lead(s->kept, c);
                break;
            }
            orve::he_kept_value(s->kept, c);
            push_append(s, ' ');
            push_append(s, c);
            s->line_done = -4;
            break;
        case 1:
            orve::he_kept_byte(s->kept, c);
            if (blank(c) && !keeps_fold_blanks(s->line_state->ltype) && !s->quoted && !s->literal)
                break;
            push_append(s, c);
            s->line_done = 2;
            break;
        default: // -4 and 2: in a value
            orve::he_kept_byte(s->kept, c);
            push_append(s, c);
            break;
        }
    }
    if (last) {
        end_line(s);
        s->kept.eol = true;
        s->kept.cr = false;
    }
}

void orve::he_push_end(he_state *push_state) {
    if (push_state != nullptr) orve::he_kept_field_end(push_state->kept, push_state->trim_trailing);
}

void he_dispose_state(he_state **push_state) {
    delete *push_state;
    *push_state = nullptr;
}

bool he_check_header_for_8bit(he_header header) {
    bool any = false;
    for (int32_t t = 0; t < HE_TYPE_COUNT; t++)
        for (he_line_buffer *l = header[t]; l; l = l->lnext) {
            l->l8bit = bigcheck_for_8bit(&l->ltext, l->lover, EIGHTBIT_TEST);
            any = any || l->l8bit;
        }
    return any;
}
