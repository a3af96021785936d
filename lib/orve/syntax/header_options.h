/* header_options.h - header trimming options: the per-type display record, the option file
 * reader and writer, and the reordering of a header by precedence, maximum and grouping.
 *
 * A he_header_options holds one he_header_display per header type (he_line_types 0..541).
 * Files: a label, a colon and NAME=value options separated by commas, continued on lines that
 * begin with a blank or TAB; comments "!", "#", ";" in column 1; "<file" / "@file" includes
 * (5 deep); a line whose first "=" comes before its first ":" is ignored. Labels are header
 * labels (any case) or the pseudo-labels DEFAULT(S) (every type the file does not name),
 * OTHER(S) (he_other), X-OTHER(S) (he_xother), CONTENT-OTHER(S) (he_contentother), any case.
 * In option text a backslash quotes the next character, double quotes enclose literal text,
 * blanks outside quotes are dropped and an unquoted ":" discards what was gathered.
 * The 13 options are below (HE_OPT_*); any other name becomes a generic `option` record at the
 * head of the display's `options` list; names of more than 80 characters are dropped.
 *
 * Ownership: a display owns its lists unless the matching *dup flag is set (the DEFAULTS copy
 * shares one set of lists among the types it fills, owned by the first). he_dispose_options
 * frees every list exactly once.
 *
 * Functions and results:
 *   he_init_options        a record with every default (never fails; allocation is fatal).
 *   he_dispose_options     frees it; nil is ignored.
 *   he_read_options        9, or 201 when a line or an include cannot be read (what was read
 *                          before is kept); makes the record when *he_options is nil.
 *   he_read_options_file   *he_options := nil, then as above; 170 when the file cannot be
 *                          opened.
 *   he_write_options       writes every display that differs from the defaults; true when it
 *                          wrote a line. The catch-alls are written under OTHERS:, X-OTHERS:
 *                          and CONTENT-OTHERS:, so that reading the file back gives the same
 *                          displays. Generic options are not written.
 *   he_write_options_file  9; 169 when the file cannot be created or written (an existing
 *                          file is replaced; one that could not be written whole is removed).
 *   he_apply_options       adds FILL and ADD lines and rebuilds the woven list in precedence
 *                          order, up to `maximum` lines per type, grouped types interleaved;
 *                          lines left out stay in their type lists, unwoven.
 * Traps: a FILL/ADD/RELABEL text is cut at 256 characters; "&/name/" in option text is a
 * tailor reference of the line reader, also inside quotes.
 */
#ifndef ORVE_SYNTAX_HEADER_OPTIONS_H
#define ORVE_SYNTAX_HEADER_OPTIONS_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>
#include <cstdio>

#include "core/reply.h"
#include "os/options.h"
#include "syntax/header_store.h"

// "Unlimited" of the counting options.
constexpr int32_t HE_UNLIMITED = 2147483647;
// Texts that FILL refers to by one digit.
constexpr int32_t HE_SUBST_COUNT = 10;
// Replies of the file forms.
constexpr rp_replyval HE_RP_CANNOT_OPEN = 170;
constexpr rp_replyval HE_RP_CANNOT_CREATE = 169;
constexpr rp_replyval HE_RP_READ_ERROR = 201;

struct he_header_display {
    int32_t precedence;
    int32_t maximum;
    int32_t maxlines;
    int32_t maxchars;
    int32_t cutlines;
    int32_t emphasis;
    int32_t folditems;
    option *options;
    vstringl *fillin;
    vstringl *addin;
    vstringl *relabel;
    bool optdup;
    bool filldup;
    bool adddup;
    bool relabeldup;
    bool group;
    int32_t eudora;
    int32_t linelength;
};

struct he_header_options {
    he_header_display headers[HE_TYPE_COUNT];
    int32_t minprec;
    int32_t maxprec;
    bool filladd;
    vstring subst[HE_SUBST_COUNT];
};

// The display every type starts with.
ORVE_API extern const he_header_display he_default_display;

ORVE_API void he_init_options(he_header_options **he_options);
ORVE_API void he_dispose_options(he_header_options **he_options);
ORVE_API rp_replyval he_read_options(FILE *options_file, he_header_options **he_options);
ORVE_API rp_replyval he_read_options_file(const vstring *filename,
                                          he_header_options **he_options);
ORVE_API bool he_write_options(FILE *options_file, const he_header_options *he_options);
ORVE_API rp_replyval he_write_options_file(const vstring *filename,
                                           const he_header_options *he_options);
ORVE_API void he_apply_options(he_header first, const he_header_options *he_options);

#endif
