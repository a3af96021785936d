/* mode_text.cpp - the format converter's text forms: record text, text/enriched and HTML to
 * plain text lines (CR LF) on output stream 0, through one line formatter.
 *
 * add_char places characters at a column with the rules of a terminal (backspace, carriage
 * return, tab stops every 8, overstrike); output_line breaks a line longer than the width
 * W = rm - lm at a run of blanks chosen by a penalty over this and the next line, or cuts a
 * word that has no blank at W. A line longer than 3840 characters is broken while it is
 * read. W is kept within 8..1024.
 * The readers keep their state in `state` and the markup read so far in text_info->command,
 * so markup cut between calls is read whole. Malformed markup passes through as text.
 * Status: 9 or a write_data failure, which ends the call at once.
 */
#include "encoding/modes.h"

#include "core/vstring.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using orve::mode_call;

constexpr int32_t OK = 9;
constexpr int32_t PIECE = 1024;
constexpr int32_t LINE_MAX = MODE_TEXT_LINE;
constexpr int32_t EARLY_BREAK = 3840;
constexpr int32_t MIN_WIDTH = 8;
constexpr int32_t MAX_WIDTH = 1024;
constexpr int32_t ENTITY_MAX = 8;
constexpr int32_t QUOTE_MIN_WIDTH = 24;
constexpr int32_t QUOTE_STEP = 4;

struct writer_stop {
    int32_t value;
};

struct blank_run {
    int32_t start, end; // 1-based positions of the run's first and last blank
};

struct formatter {
    mode_call &c;
    mode_type *m;
    mode_group *g;
    mode_text_info *t;

    char at(int32_t pos) const { return t->line.body[pos - 1]; } // 1-based
    int32_t len() const { return t->line.length; }
    int32_t width() const { return g->rm - g->lm; }

    void output_char(char ch) {
        bigvstring &o = m->out_buffer;
        if (o.length >= PIECE) flush_out();
        o.body[o.length++] = ch;
        if (ch == '\n') flush_out();
    }
    void flush_out() {
        const int32_t v = orve::mode_write(c, m->out_buffer.body, static_cast<size_t>(m->out_buffer.length), 0, false);
        m->out_buffer.length = 0;
        if (v != OK) throw writer_stop{v};
    }
    void output_segment(const char *p, int32_t n) {
        for (int32_t i = 0; i < g->lm; ++i) output_char(' ');
        for (int32_t i = 0; i < n; ++i) output_char(p[i]);
    }
    void crlf() {
        output_char('\r');
        output_char('\n');
    }

    int32_t penalty(int32_t d) const {
        const double x = d >= 0 ? (static_cast<double>(d) / width()) * 100.0 : 200.0;
        return static_cast<int32_t>(x * std::sqrt(x) * 1000.0);
    }

    // Blank runs starting between positions from..to (1-based), added to the count `found`,
    // the last three kept by number mod 3. A run reaching `to` is finished by the next scan.
    void scan(int32_t from, int32_t to, blank_run *keep, int32_t &found) const {
        for (int32_t p = from; p <= to; ++p) {
            if (at(p) != ' ') continue;
            if (found > 0 && p > 1 && at(p - 1) == ' ' && keep[(found - 1) % 3].end == p - 1) {
                keep[(found - 1) % 3].end = p; // the run goes on
                continue;
            }
            keep[found % 3] = blank_run{p, p};
            ++found;
        }
    }
    // Extends the last run's end over the blanks that follow it.
    void extend_last(blank_run *keep, int32_t found) const {
        if (found == 0) return;
        blank_run &last = keep[(found - 1) % 3];
        while (last.end + 1 <= len() && at(last.end + 1) == ' ') ++last.end;
    }

    void remove_front(int32_t n) {
        std::memmove(t->line.body, t->line.body + n, static_cast<size_t>(len() - n));
        t->line.length -= n;
    }

    // Returns the number of characters that left the front of the line.
    int32_t output_line(bool flush) {
        if (g->lm < 0) g->lm = 0;
        if (width() < MIN_WIDTH) g->rm = g->lm + MIN_WIDTH;
        if (width() > MAX_WIDTH) g->rm = g->lm + MAX_WIDTH;
        const int32_t w = width();
        while (len() > 0 && orve::is_white(at(len()))) --t->line.length;
        int32_t removed = 0;
        while (g->mstate != mode_nowrap && len() > w) {
            int32_t first = 1;
            while (first <= len() && at(first) == ' ') ++first;
            const int32_t from = first + 1;
            blank_run cand[3];
            int32_t found = 0, scanned = from - 1, e = 1;
            for (;;) {
                const int32_t to = std::min(w + e, len());
                if (scanned + 1 <= to) scan(scanned + 1, to, cand, found);
                scanned = std::max(scanned, to);
                if (found > 0 || e >= w || to >= len()) break;
                e += std::max(w / 8, 2);
            }
            extend_last(cand, found);
            int32_t cut_start, cut_end;
            if (found == 0) {
                cut_start = std::min(w, len()) + 1;
                cut_end = cut_start - 1;
            } else {
                const int32_t b = found - 1;
                blank_run best = cand[b % 3];
                if (b >= 1 && len() - best.end > w) {
                    blank_run split[3];
                    int32_t ns = 0;
                    scan(best.end + 1, std::min(best.end + w, len()), split, ns);
                    if (ns >= 1) {
                        const int32_t s = ns - 1;
                        auto cost = [&](const blank_run &B, const blank_run &S) {
                            return static_cast<int64_t>(penalty(w - B.start)) + penalty(w - S.start + B.end);
                        };
                        int64_t low = cost(cand[b % 3], split[s % 3]);
                        for (int32_t bb = b - 1; bb >= std::max(b - 3, 0); --bb)
                            for (int32_t ss = s - 1; ss >= std::max(s - 3, 0); --ss) {
                                const int64_t v = cost(cand[bb % 3], split[ss % 3]);
                                if (v < low) {
                                    low = v;
                                    best = cand[bb % 3];
                                }
                            }
                    }
                }
                cut_start = best.start;
                cut_end = best.end;
            }
            output_segment(t->line.body, cut_start - 1);
            crlf();
            remove_front(cut_end);
            removed += cut_end;
            if (!(len() > 2 * w || flush)) {
                ++t->row;
                return removed;
            }
        }
        if (len() > 0) output_segment(t->line.body, len());
        if (len() > 0 || flush) {
            crlf();
            t->line.length = 0;
        }
        ++t->row;
        return removed;
    }

    void insert_char(char ch) {
        const int32_t col = t->col;
        if (col <= len()) {
            char &here = t->line.body[col - 1];
            if (here == '_') here = ' ';
            if (ch != '_' && ch != ' ') here = ch;
        } else if (col <= LINE_MAX) {
            for (int32_t p = len() + 1; p < col; ++p) t->line.body[p - 1] = ' ';
            t->line.body[col - 1] = ch;
            t->line.length = col;
        }
        ++t->col;
        if (g->mstate != mode_nowrap && len() > EARLY_BREAK && len() > width()) {
            const int32_t gone = output_line(false);
            t->col = std::max(1, t->col - gone);
        }
    }

    void add_char(char ch) {
        switch (ch) {
        case '\b':
            if (t->col >= 2) --t->col;
            return;
        case '\t':
            if (g->mstate == mode_fill) return add_char(' ');
            for (int32_t k = 8 - (t->col - 1) % 8; k > 0; --k) insert_char(' ');
            return;
        case '\n':
            if (len() > 0 || m->conversion == record_to_text) output_line(true);
            t->col = 1;
            return;
        case '\r':
            t->col = 1;
            return;
        case ' ':
            if (g->mstate == mode_fill && len() > 0) {
                const char last = at(len());
                if (last == ' ') return;
                insert_char(' ');
                if (last == '.' || last == ':') insert_char(' ');
                return;
            }
            insert_char(' ');
            return;
        default:
            insert_char(ch);
        }
    }
    void add_text(const char *p, int32_t n) {
        for (int32_t i = 0; i < n; ++i) add_char(p[i]);
    }

    vstring &command() { return t->command; }
    void command_as_text(char after) {
        add_char('<');
        add_text(command().body, command().length);
        add_char(after);
    }

    // "/" and "<" inside markup, shared by both readers; true when handled.
    bool markup_common(char ch) {
        if (ch == '/') {
            if (command().length == 0) {
                orve::cs_catchar(&command(), '/');
            } else {
                command_as_text('/');
                m->state = 0;
            }
            return true;
        }
        if (ch == '<') {
            add_char('<');
            if (command().length > 0) {
                add_text(command().body, command().length);
                command().length = 0;
            } else {
                m->state = 0;
            }
            return true;
        }
        return false;
    }

    bool is(const char *name) { return orve::cs_len(&command()) == static_cast<int32_t>(std::strlen(name)) && std::memcmp(command().body, name, std::strlen(name)) == 0; }

    void enriched(char ch) {
        if (m->state == 0) {
            if (ch == '<') {
                command().length = 0;
                m->state = 1;
            } else {
                add_char(ch);
            }
            return;
        }
        if (markup_common(ch)) return;
        const unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '>') {
            if (is("BOLD")) ++g->bold;
            else if (is("/BOLD")) g->bold = std::max(0, g->bold - 1);
            else if (is("UNDERLINE")) ++g->underline;
            else if (is("/UNDERLINE")) g->underline = std::max(0, g->underline - 1);
            else if (is("NOFILL")) g->mstate = mode_nowrap;
            else if (is("/NOFILL")) g->mstate = mode_wrap;
            m->state = 0;
        } else if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || ch == '-') {
            orve::cs_catchar(&command(), static_cast<char>(upper_case(u)));
        } else {
            command_as_text(ch);
            m->state = 0;
        }
    }

    void paragraph_break() {
        if (len() > 0) output_line(true);
        t->col = 1;
    }

    void html_tag() {
        vstring &cmd = command();
        const void *blank = std::memchr(cmd.body, ' ', static_cast<size_t>(cmd.length));
        if (blank) cmd.length = static_cast<int32_t>(static_cast<const char *>(blank) - cmd.body);
        const bool br = is("BR"), p = is("P"), q = is("BLOCKQUOTE"), endq = is("/BLOCKQUOTE");
        if (!(br || p || q || endq)) return;
        paragraph_break();
        if (br) return;
        crlf();
        if (q && width() > QUOTE_MIN_WIDTH) {
            g->lm += QUOTE_STEP;
            g->rm -= QUOTE_STEP;
        } else if (endq && width() > QUOTE_MIN_WIDTH) {
            g->lm -= QUOTE_STEP;
            g->rm += QUOTE_STEP;
        }
    }

    void html_entity_end(char ch) {
        static const struct {
            const char *name, *text;
        } entities[] = {{"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"amp", "&"},
                        {"nbsp", " "}, {"copy", "(c)"}, {"reg", "(R)"}};
        bool known = false;
        for (const auto &e : entities)
            if (is(e.name)) {
                add_text(e.text, static_cast<int32_t>(std::strlen(e.text)));
                known = true;
                break;
            }
        if (!known) {
            add_char('&');
            add_text(command().body, command().length);
            if (ch != '&' && ch != '<') add_char(ch);
        }
        command().length = 0;
        m->state = ch == '<' ? 1 : ch == '&' ? 2 : 0;
    }

    void html(char ch) {
        switch (m->state) {
        case 0:
            if (ch == '\n' || ch == '\r') {
                if (len() > 0) add_char(' ');
            } else if (ch == '&') {
                command().length = 0;
                m->state = 2;
            } else if (ch == '<') {
                command().length = 0;
                m->state = 1;
            } else {
                add_char(ch);
            }
            return;
        case 1:
            if (ch == '"') {
                orve::cs_catchar(&command(), ch);
                m->state = 3;
                return;
            }
            if (markup_common(ch)) return;
            if (ch == '>') {
                m->state = 0;
                html_tag();
                return;
            }
            orve::cs_catchar(&command(), static_cast<char>(upper_case(static_cast<unsigned char>(ch))));
            return;
        case 2:
            if (ch != '&' && ch != ' ' && ch != ';' && ch != '\t' && ch != '\n' && ch != '\r') {
                if (command().length < ENTITY_MAX) orve::cs_catchar(&command(), ch);
                return;
            }
            html_entity_end(ch);
            return;
        default:
            orve::cs_catchar(&command(), ch);
            if (ch == '"') m->state = 1;
            return;
        }
    }
};

} // namespace

namespace orve {

int32_t mode_text_step(mode_call &c) {
    mode_type *m = c.m;
    bigvstring &u = m->in_buffer[0];
    if (m->group_first == nullptr || m->text_info == nullptr) {
        u.length = 0;
        m->required[0] = PIECE;
        return OK;
    }
    formatter f{c, m, m->group_first, m->text_info};
    try {
        for (int32_t i = 0; i < u.length; ++i) {
            const char ch = u.body[i];
            if (m->conversion == record_to_text)
                f.add_char(ch);
            else if (m->conversion == enriched_to_text)
                f.enriched(ch);
            else
                f.html(ch);
        }
        u.length = 0;
        m->required[0] = PIECE;
        if (!c.complete && f.len() > 0) f.output_line(true);
    } catch (const writer_stop &s) {
        u.length = 0;
        return s.value;
    }
    return OK;
}

} // namespace orve
