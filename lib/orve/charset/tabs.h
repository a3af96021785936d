/* tabs.h - tab stops, tab expansion and compression for fixed-column text.
 *
 * ch_tabsettings: for column c (from 1), tabstops[c-1] is the column of the first stop right of
 * c, or maxcol when none; sizeofch[b] is how many columns byte b moves the position (backspace
 * -1, carriage return back to column 1); tabchar is the byte that stands for a tab.
 *
 * Columns outside 1..maxcol given to ch_settab, ch_clrtab and ch_tabdsp are ignored, ch_regtab
 * with an increment below 1 does nothing, and every routine reads maxcol clamped to 1..1024.
 * The line routines write at most 1024 characters; rcount (may be nil) and acount count the
 * tabs replaced or produced. ch_opttab reads TAB_MAXCOLS, TAB_STOPS, TAB_REGULAR and TAB_CHAR.
 */
#ifndef ORVE_CHARSET_TABS_H
#define ORVE_CHARSET_TABS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

struct option;

constexpr int32_t CH_TAB_COLUMNS = 1024;

struct ch_tabsettings {
    int32_t tabstops[CH_TAB_COLUMNS];
    int32_t sizeofch[256];
    int32_t maxcol;
    char tabchar;
};

using ch_tab_writeline = int32_t (*)(const bigvstring *line);

ORVE_API void ch_initab(ch_tabsettings *tabs);
ORVE_API void ch_wiptab(ch_tabsettings *tabs);
ORVE_API void ch_settab(int32_t col, ch_tabsettings *tabs);
ORVE_API void ch_clrtab(int32_t col, ch_tabsettings *tabs);
ORVE_API void ch_regtab(int32_t inc, ch_tabsettings *tabs);
ORVE_API void ch_tabdsp(const ch_tabsettings *tabs, int32_t startcol, ch_tab_writeline writeline);
ORVE_API void ch_detab(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int32_t *rcount);
ORVE_API void ch_detbf(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int32_t *rcount);
ORVE_API void ch_entab(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int32_t *acount);
ORVE_API void ch_entbf(const bigvstring *line1, bigvstring *line2, const ch_tabsettings *tabs, int32_t *acount);
ORVE_API void ch_opttab(option *options, ch_tabsettings *tabs);

#endif
