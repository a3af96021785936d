/* headervalues.cpp - keyword and number values of header field texts.
 *
 * Holds the seven keyword tables (constant). Functions: see headervalues.h.
 * A field's text is read as the mail carries it: RFC 822 comments removed, blank runs made
 * one blank, no blanks at either end, then compared whole against the keywords from the first
 * row on, case folded; only when no keyword matches is a number read. A text that still needs
 * an overflow chain after that (more than 1024 characters) is no value; the chains made on the
 * way are released before returning.
 */
#include "syntax/headervalues.h"

#include "core/blanks.h"
#include "core/lists.h"
#include "core/numbers.h"
#include "core/vstring.h"
#include "syntax/header_labels.h"

namespace {

// A keyword table entry.
template <size_t N> constexpr headervstring keyword_row(const char (&text)[N], int32_t) {
    static_assert(N - 1 <= HE_LABEL_CAPACITY, "keyword too long");
    headervstring r{};
    for (size_t i = 0; i + 1 < N; ++i) r.body[i] = text[i];
    r.length = static_cast<int32_t>(N - 1);
    return r;
}

// he_getnum reads only this much of a line.
constexpr int32_t GETNUM_READ_MAX = 256;

constexpr headervstring priority_rows[] = {keyword_row("third-class", 0),
                                          keyword_row("second-class", 0),
                                          keyword_row("non-urgent", 0), keyword_row("normal", 0),
                                          keyword_row("urgent", 0)};
constexpr headervstring sensitivity_rows[] = {keyword_row("Personal", 0),
                                             keyword_row("Private", 0),
                                             keyword_row("Company-Confidential", 0)};
constexpr headervstring prohibition_rows[] = {keyword_row("prohibited", 0),
                                             keyword_row("allowed", 0)};
constexpr headervstring importance_rows[] = {keyword_row("low", 0), keyword_row("normal", 0),
                                            keyword_row("high", 0)};
constexpr headervstring boolean_rows[] = {keyword_row("false", 0), keyword_row("true", 0)};
constexpr headervstring autosubmitted_rows[] = {
    keyword_row("Not-auto-submitted", 0), keyword_row("Auto-generated", 0),
    keyword_row("Auto-replied", 0), keyword_row("Auto-forwarded", 0)};
constexpr headervstring content_type_rows[] = {keyword_row("P2", 0)};

template <size_t N> constexpr int32_t rows_of(const headervstring (&)[N]) {
    return static_cast<int32_t>(N);
}

// Index of the keyword that the whole text is, or -1.
int32_t keyword_index(bigvstring *text, const he_keyword_table &table) {
    return he_search(text, 0, text->length, 0, table.count - 1, table.rows, 0, table.count - 1, -1,
                     true);
}

} // namespace

const he_keyword_table he_text_priority{priority_rows, rows_of(priority_rows), 0};
const he_keyword_table he_text_sensitivity{sensitivity_rows, rows_of(sensitivity_rows), 1};
const he_keyword_table he_text_prohibition{prohibition_rows, rows_of(prohibition_rows), 0};
const he_keyword_table he_text_importance{importance_rows, rows_of(importance_rows), 0};
const he_keyword_table he_text_boolean{boolean_rows, rows_of(boolean_rows), 0};
const he_keyword_table he_text_autosubmitted{autosubmitted_rows, rows_of(autosubmitted_rows), 0};
const he_keyword_table he_text_content_type{content_type_rows, rows_of(content_type_rows), 0};

int32_t he_getnum(const bigvstring *line, int32_t lb, int32_t ub) {
    vstring head;
    orve::cs_set(&head, line->body, line->length < GETNUM_READ_MAX ? line->length : GETNUM_READ_MAX);
    int32_t pos = 1, v = 0;
    static constexpr orve::byte_set blank = orve::byte_set_of(" ");
    if (!getnum(&head, &pos, &v, blank) || v < lb || v > ub) return lb - 1;
    return v;
}

namespace {

// The common reading: false when the text is neither a keyword nor (with `numbers`) a number
// lb..ub; *keyword tells whether the value came from the table.
bool read_value(const bigvstring *text, const bigvstringl *over, const he_keyword_table &table,
                bool numbers, int32_t lb, int32_t ub, int32_t *value, bool *keyword) {
    *keyword = false;
    bigvstring plain;
    bigvstringl *chain = nullptr;
    bigcompress_comments(text, over, &plain, &chain);
    bigvstringl *squeezed = nullptr;
    bigcompress_blanks_over(&plain, chain, &plain, &squeezed);
    dispose_bigvstringl_list(&chain);
    if (squeezed != nullptr) {
        dispose_bigvstringl_list(&squeezed);
        return false;
    }
    int32_t row = keyword_index(&plain, table);
    if (row >= 0) {
        *keyword = true;
        *value = table.first_value + row;
        return true;
    }
    if (!numbers) return false;
    int32_t v = he_getnum(&plain, lb, ub);
    if (v == lb - 1) return false;
    *value = v;
    return true;
}

} // namespace

int32_t he_read_keyword(const bigvstring *text, const bigvstringl *over,
                        const he_keyword_table &table, bool numbers, int32_t lb, int32_t ub) {
    bool keyword = false;
    int32_t v = HE_NOT_A_VALUE;
    return read_value(text, over, table, numbers, lb, ub, &v, &keyword) ? v : HE_NOT_A_VALUE;
}

int32_t he_priority_text_value(const bigvstring *text, const bigvstringl *over) {
    // A keyword gives 0..4; a number -2..2 is moved up to the same scale.
    bool keyword = false;
    int32_t v = 0;
    if (!read_value(text, over, he_text_priority, true, HE_PRIORITY_NUMBER_MIN,
                    HE_PRIORITY_NUMBER_MAX, &v, &keyword))
        return HE_NOT_A_VALUE;
    return keyword ? v : v - HE_PRIORITY_NUMBER_MIN;
}

int32_t he_msmail_priority_text_value(const bigvstring *text, const bigvstringl *over) {
    return he_read_keyword(text, over, he_text_priority, false, 0, 0);
}

int32_t he_sensitivity_text_value(const bigvstring *text, const bigvstringl *over) {
    return he_read_keyword(text, over, he_text_sensitivity, true, HE_SENSITIVITY_MIN,
                           HE_SENSITIVITY_MAX);
}

int32_t he_prohibition_text_value(const bigvstring *text, const bigvstringl *over) {
    return he_read_keyword(text, over, he_text_prohibition, true, 0, 1);
}

bool he_keyword_text(const he_keyword_table &table, int32_t value, bigvstring *out) {
    int32_t row = value - table.first_value;
    if (row < 0 || row >= table.count) return false;
    const headervstring &r = table.rows[row];
    orve::cs_set(out, r.body, r.length);
    return true;
}
