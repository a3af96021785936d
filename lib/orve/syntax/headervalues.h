/* headervalues.h - small values carried by header fields: priorities, sensitivities, X.400
 * prohibitions, importance, yes/no flags, auto-submission kinds, the P2 content type.
 *
 * Keyword tables (he_keyword_table): headervstring rows, compared without regard to ASCII case
 * and searched from the first row on; row i stands for the value first_value + i.
 *   he_text_priority       third-class 0, second-class 1, non-urgent 2, normal 3, urgent 4
 *   he_text_sensitivity    Personal 1, Private 2, Company-Confidential 3
 *   he_text_prohibition    prohibited 0, allowed 1
 *   he_text_importance     low 0, normal 1, high 2
 *   he_text_boolean        false 0, true 1
 *   he_text_autosubmitted  Not-auto-submitted 0, Auto-generated 1, Auto-replied 2,
 *                          Auto-forwarded 3
 *   he_text_content_type   P2 0
 *
 * Functions (values of a field's text, its overflow chain may be nil):
 *   he_getnum(line, lb, ub)         a number from the first 256 characters (blanks before it
 *                                   skipped, ended by a blank or the end) when in lb..ub, else
 *                                   lb - 1.
 *   he_read_keyword(text, over, table, numbers, lb, ub)   comments removed and blanks
 *                                   compressed; the table's value of the whole text, else (with
 *                                   `numbers`) a number lb..ub; -1 otherwise, and -1 for a text
 *                                   that still needs more than 1024 characters (so a range
 *                                   holding -1 needs a reading of its own, as the priority has).
 *   he_priority_text_value, he_msmail_priority_text_value, he_sensitivity_text_value,
 *   he_prohibition_text_value       the readings of the priority (a keyword, else a number
 *                                   -2..2 moved to 0..4), X-MSMail-Priority (keywords only),
 *                                   sensitivity (keyword, else 1..3) and prohibition (keyword,
 *                                   else 0..1) fields; -1 when the text is none of these.
 *   he_keyword_text(table, value, out)   replaces out by the keyword of a value; false (out
 *                                   untouched) for a value outside the table.
 *
 * No state; nothing is allocated except the transient chains of long texts, released again.
 */
#ifndef ORVE_SYNTAX_HEADERVALUES_H
#define ORVE_SYNTAX_HEADERVALUES_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

struct headervstring;

struct he_keyword_table {
    const headervstring *rows;
    int32_t count;
    int32_t first_value;
};

// Number ranges of the fields read as numbers.
constexpr int32_t HE_PRIORITY_NUMBER_MIN = -2;
constexpr int32_t HE_PRIORITY_NUMBER_MAX = 2;
constexpr int32_t HE_PRIORITY_MAX = 4;
constexpr int32_t HE_SENSITIVITY_MIN = 1;
constexpr int32_t HE_SENSITIVITY_MAX = 3;
constexpr int32_t HE_NOT_A_VALUE = -1;

ORVE_API extern const he_keyword_table he_text_priority;
ORVE_API extern const he_keyword_table he_text_sensitivity;
ORVE_API extern const he_keyword_table he_text_prohibition;
ORVE_API extern const he_keyword_table he_text_importance;
ORVE_API extern const he_keyword_table he_text_boolean;
ORVE_API extern const he_keyword_table he_text_autosubmitted;
ORVE_API extern const he_keyword_table he_text_content_type;

ORVE_API int32_t he_getnum(const bigvstring *line, int32_t lb, int32_t ub);
ORVE_API int32_t he_read_keyword(const bigvstring *text, const bigvstringl *over,
                                 const he_keyword_table &table, bool numbers, int32_t lb,
                                 int32_t ub);
ORVE_API int32_t he_priority_text_value(const bigvstring *text, const bigvstringl *over);
ORVE_API int32_t he_msmail_priority_text_value(const bigvstring *text, const bigvstringl *over);
ORVE_API int32_t he_sensitivity_text_value(const bigvstring *text, const bigvstringl *over);
ORVE_API int32_t he_prohibition_text_value(const bigvstring *text, const bigvstringl *over);
ORVE_API bool he_keyword_text(const he_keyword_table &table, int32_t value, bigvstring *out);

#endif
