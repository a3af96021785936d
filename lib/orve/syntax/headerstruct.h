/* headerstruct.h - structured header values over the header store, header copies and merges.
 *
 * Functions:
 *   he_get_priority(header)      -1..4: the first Priority line (its decoded value when it has
 *                                one, else its text: a keyword, or a number -2..2 moved to
 *                                0..4), else the first X-MSMail-Priority line (keywords only);
 *                                -1 without either or for an unreadable text.
 *   he_get_sensitivity(header)   -1 or 1..3 from the first Sensitivity line's text.
 *   he_get_prohibition(line)     -1, 0 or 1 from one line's text (nil gives -1).
 *   he_put_priority(i, header), he_put_sensitivity(i, header)   add a line with the keyword of
 *                                i in front of the type's lines (other values add nothing).
 *   he_decode_header(header)     the first line of each structured type holds its value in
 *                                lvalu (date-times: lvalu 1 and the date in ltime) instead of
 *                                its text; an unreadable line keeps its text and lvalu -1.
 *   he_encode_header(header)     the reverse, for lines whose value lies in range.
 *   he_copy_line, he_copy_header copies through the caller's text copy routine (copy_over);
 *                                the copied header keeps the source's woven order.
 *   he_append_header, he_prepend_header   move every line of src behind or before dst's;
 *                                src is left empty.
 *   he_header_present(header, set1, set2)  a line of a type 0..220 outside set1, or of a
 *                                type 221..541 whose number less 221 is outside set2.
 *
 * Ownership: copies are new lines owned by dst; merges move lines, copying none. A header must
 * not be changed by two threads at once; merges need both headers held.
 */
#ifndef ORVE_SYNTAX_HEADERSTRUCT_H
#define ORVE_SYNTAX_HEADERSTRUCT_H

#include "syntax/header_store.h"

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

// Type sets of he_header_present: types 0..220, and types 221..541 counted from 221.
constexpr int32_t HE_LINE_SET1_SIZE = 221;
constexpr int32_t HE_LINE_SET2_SIZE = 321;
static_assert(HE_LINE_SET1_SIZE + HE_LINE_SET2_SIZE == HE_TYPE_COUNT, "type sets cover types");

struct he_line_set1 {
    uint32_t bits[(HE_LINE_SET1_SIZE + 31) / 32];
};
struct he_line_set2 {
    uint32_t bits[(HE_LINE_SET2_SIZE + 31) / 32];
};

template <class S> inline void he_line_set_add(S &s, int32_t n) {
    if (n >= 0 && n < static_cast<int32_t>(sizeof s.bits * 8)) s.bits[n / 32] |= 1u << (n % 32);
}
template <class S> inline bool he_line_set_has(const S &s, int32_t n) {
    return n >= 0 && n < static_cast<int32_t>(sizeof s.bits * 8) &&
           ((s.bits[n / 32] >> (n % 32)) & 1u) != 0;
}

// The caller's text copy: (dst text, src text, dst chain, src chain, lower-case, context).
using he_copy_routine = int32_t (*)(bigvstring *, const bigvstring *, bigvstringl **,
                                    const bigvstringl *, bool, void *);

ORVE_API int32_t he_get_priority(he_header header);
ORVE_API int32_t he_get_sensitivity(he_header header);
ORVE_API int32_t he_get_prohibition(const he_line_buffer *line_ptr);
ORVE_API void he_put_priority(int32_t i, he_header header);
ORVE_API void he_put_sensitivity(int32_t i, he_header header);
ORVE_API void he_decode_header(he_header header);
ORVE_API void he_encode_header(he_header header);
ORVE_API void he_copy_line(he_line_buffer **dst, const he_line_buffer *src,
                           he_copy_routine copy_routine, void *context);
ORVE_API void he_copy_header(he_header dst, he_header src, he_copy_routine copy_routine,
                             void *context);
ORVE_API void he_append_header(he_header dst, he_header src);
ORVE_API void he_prepend_header(he_header dst, he_header src);
ORVE_API bool he_header_present(he_header header, const he_line_set1 *exclude1_,
                                const he_line_set2 *exclude2_);

#endif
