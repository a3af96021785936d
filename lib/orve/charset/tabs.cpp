/* tabs.cpp - tab stops and tab expansion (see tabs.h).
 *
 * Position tracking: the position starts at column 1; a byte other than the tab byte moves it
 * by its width, then it is clamped to 1..maxcol. A run of blanks compressed by ch_entab keeps
 * every column it covered, also where the clamping at maxcol stops the position: the blanks
 * the tabs do not replace are written back.
 */
#include "charset/tabs.h"

#include "core/vstring.h"
#include "os/options.h"

#include <cstring>

namespace {

// Every index into tabstops rests on this clamp: a maxcol of 0 is read as 1 and one of 5000 as
// 1024.
int32_t cols(const ch_tabsettings *t) {
    return t->maxcol < 1 ? 1 : (t->maxcol > CH_TAB_COLUMNS ? CH_TAB_COLUMNS : t->maxcol);
}

// The next stop right of column `col` (1..maxcol), kept inside col..maxcol.
int32_t next_stop(const ch_tabsettings *t, int32_t col) {
    const int32_t m = cols(t);
    if (col < 1) col = 1;
    if (col > m) col = m;
    // An entry left of `col` yields `col` itself, meaning no movement; the compressing loops test
    // for that to end.
    const int32_t s = t->tabstops[col - 1];
    return s < col ? col : (s > m ? m : s);
}

int32_t moved(const ch_tabsettings *t, int32_t pos, unsigned char b) {
    // Summed in 64 bits because a width may be close to the 32-bit limits; a carriage return at
    // column 40 gives a large negative sum, which the clamp turns into column 1.
    int64_t p = static_cast<int64_t>(pos) + t->sizeofch[b];
    const int32_t m = cols(t);
    return p < 1 ? 1 : (p > m ? m : static_cast<int32_t>(p));
}

// Characters past 1024 are dropped without notice, while the callers' column tracking goes on.
struct line_out {
    bigvstring *line;
    void put(char c) {
        if (line->length < CH_TAB_COLUMNS) line->body[line->length++] = c;
    }
};

// The output is cleared and written while the input is still being read, so line1 and line2 must
// be different lines.
void expand(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *t, int32_t *rcount,
            bool leading_only) {
    line2->length = 0;
    line_out o{line2};
    int32_t pos = 1;
    bool leading = true;
    const int32_t n = orve::cs_len(line1);
    for (int32_t i = 0; i < n; i++) {
        const unsigned char b = static_cast<unsigned char>(line1->body[i]);
        // With a stop at 9, a tab at column 3 becomes six blanks. With leading_only, a tab after
        // text is copied and moves the position by its sizeofch width instead.
        if (b == static_cast<unsigned char>(t->tabchar) && (leading || !leading_only)) {
            const int32_t stop = next_stop(t, pos);
            while (pos < stop) {
                o.put(' ');
                pos++;
            }
            if (rcount) ++*rcount;
            continue;
        }
        if (b != ' ' && b != static_cast<unsigned char>(t->tabchar)) leading = false;
        o.put(static_cast<char>(b));
        pos = moved(t, pos, b);
    }
}

} // namespace

// The entries depend on maxcol, so this must run again after maxcol changes; it also erases the
// stops set before.
void ch_wiptab(ch_tabsettings *tabs) {
    const int32_t m = cols(tabs);
    for (int32_t c = 1; c <= m; c++) tabs->tabstops[c - 1] = m;
}

void ch_initab(ch_tabsettings *tabs) {
    tabs->maxcol = CH_TAB_COLUMNS;
    ch_wiptab(tabs);
    for (int32_t b = 0; b < 256; b++) tabs->sizeofch[b] = b < 32 ? 0 : 1;
    tabs->sizeofch[8] = -1;
    // Wide enough to bring `moved` back to column 1 from any column.
    tabs->sizeofch[13] = -2147483647;
    tabs->tabchar = 9;
}

void ch_settab(int32_t col, ch_tabsettings *tabs) {
    if (col < 1 || col > cols(tabs)) return;
    // Walks left over the columns whose next stop lay beyond `col`. With stops at 9 and 17,
    // setting 13 changes columns 12 to 9 and ends at column 8, which still points to 9.
    for (int32_t c = col - 1; c >= 1; c--) {
        if (tabs->tabstops[c - 1] <= col) break;
        tabs->tabstops[c - 1] = col;
    }
}

void ch_clrtab(int32_t col, ch_tabsettings *tabs) {
    if (col < 1 || col > cols(tabs)) return;
    for (int32_t c = col - 1; c >= 1; c--) {
        if (tabs->tabstops[c - 1] != col) break;
        // Each column that pointed at `col` takes over its right neighbour's entry. With stops at
        // 9 and 17, clearing 9 gives columns 8 to 1 the stop 17; a column that is no stop ends the
        // loop at once.
        tabs->tabstops[c - 1] = tabs->tabstops[c];
    }
}

void ch_regtab(int32_t inc, ch_tabsettings *tabs) {
    if (inc < 1) return;
    const int32_t m = cols(tabs);
    // Stops fall one past each multiple, so 8 gives 9, 17, 25; stops already set stay.
    for (int64_t k = inc; k <= m; k += inc) ch_settab(static_cast<int32_t>(k + 1), tabs);
}

void ch_tabdsp(const ch_tabsettings *tabs, int32_t startcol, ch_tab_writeline writeline) {
    const int32_t m = cols(tabs);
    if (startcol < 1) startcol = 1;
    const int32_t n = m - startcol + 1;
    if (n < 1 || !writeline) return;
    bigvstring line{};
    auto digits = [&](int32_t unit) {
        line.length = 0;
        // Column 345 shows 3, 4 and 5 on the lines for units 100, 10 and 1.
        for (int32_t c = startcol; c <= m; c++) line.body[line.length++] = static_cast<char>('0' + c / unit % 10);
        writeline(&line);
    };
    if (m > 1000) digits(1000);
    if (m > 100) digits(100);
    if (m > 10) digits(10);
    digits(1);
    line.length = 0;
    // A column is a stop when its left neighbour's entry names it, so column 1 has no mark.
    for (int32_t c = startcol; c <= m; c++)
        line.body[line.length++] = c >= 2 && tabs->tabstops[c - 2] == c ? 'T' : ' ';
    writeline(&line);
}

void ch_detab(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int32_t *rcount) {
    expand(line1, line2, tabs, rcount, false);
}

void ch_detbf(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int32_t *rcount) {
    expand(line1, line2, tabs, rcount, true);
}

void ch_entab(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int32_t *acount) {
    // Built in a local line, so line1 and line2 may be the same.
    bigvstring out{};
    line_out o{&out};
    const int32_t n = orve::cs_len(line1);
    const int32_t m = cols(tabs);
    int32_t pos = 1, start = 1, run = 0;
    auto flush = [&]() {
        if (run == 0) return;
        int32_t s = start, covered = 0;
        // A single blank stays a blank. With a stop at 9, eight blanks from column 3 end at column
        // 11: one tab covers six and two blanks follow.
        if (s < pos - 1 && next_stop(tabs, s) <= pos) {
            while (s < m && next_stop(tabs, s) <= pos && next_stop(tabs, s) > s) {
                const int32_t stop = next_stop(tabs, s);
                o.put(tabs->tabchar);
                covered += stop - s;
                s = stop;
                if (acount) ++*acount;
            }
        }
        for (int32_t k = covered; k < run; k++) o.put(' ');
        run = 0;
    };
    for (int32_t i = 0; i < n; i++) {
        const unsigned char b = static_cast<unsigned char>(line1->body[i]);
        if (b == ' ') {
            if (run == 0) start = pos;
            run++;
            pos = pos < m ? pos + 1 : m;
            continue;
        }
        // The run must go out before `pos` moves on, since flush takes it as the column after the
        // run.
        flush();
        o.put(static_cast<char>(b));
        pos = b == static_cast<unsigned char>(tabs->tabchar) ? next_stop(tabs, pos) : moved(tabs, pos, b);
    }
    flush();
    *line2 = out;
}

void ch_entbf(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int32_t *acount) {
    bigvstring out{};
    line_out o{&out};
    const int32_t n = orve::cs_len(line1);
    int32_t k = 0;
    while (k < n && line1->body[k] == ' ') k++;
    // Below, `k` is the column up to which blanks are written, the last leading one being left to
    // the copy loop. A line of blanks only has no such copy, so one is added.
    if (k == n) k = n + 1;
    int32_t col = 1;
    // Ten leading blanks with a stop at 9 give a tab, one blank here and the last blank with the
    // text.
    if (k >= 3 && next_stop(tabs, 1) <= k) {
        while (next_stop(tabs, col) <= k && next_stop(tabs, col) > col) {
            o.put(tabs->tabchar);
            col = next_stop(tabs, col);
            if (acount) ++*acount;
        }
    }
    while (col < k) {
        o.put(' ');
        col++;
    }
    // The last leading blank is copied with the text; a line without one starts at its text.
    for (int32_t i = k > 0 ? k - 1 : 0; i < n; i++) o.put(line1->body[i]);
    *line2 = out;
}

void ch_opttab(option *options, ch_tabsettings *tabs) {
    ch_initab(tabs);
    option *list = options;
    vstring key;
    int32_t value = 0;
    orve::cs_sets(&key, "TAB_MAXCOLS");
    if (get_option_int(&list, &key, &value)) {
        if (value >= 1 && value <= CH_TAB_COLUMNS) tabs->maxcol = value;
        // Must come before any stop is set, as it wipes them all.
        ch_wiptab(tabs);
    }
    bool given = false;
    vstring stops;
    orve::cs_sets(&key, "TAB_STOPS");
    if (get_option_chars(&list, &key, &stops)) {
        given = true;
        // Each byte's value is a column, so "A" sets a stop at 65. Even an empty TAB_STOPS counts
        // as given and prevents the default of 8.
        for (int32_t i = 0; i < stops.length; i++) ch_settab(static_cast<unsigned char>(stops.body[i]), tabs);
    }
    orve::cs_sets(&key, "TAB_REGULAR");
    if (get_option_int(&list, &key, &value) && value >= 1) {
        given = true;
        ch_regtab(value, tabs);
    }
    if (!given) ch_regtab(8, tabs);
    orve::cs_sets(&key, "TAB_CHAR");
    if (get_option_int(&list, &key, &value)) tabs->tabchar = static_cast<char>(value);
}
