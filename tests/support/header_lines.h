/* header_lines.h - a header store's lines in their woven order, as (type, length) pairs.
 *
 * The length counts a line's text and all its overflow pieces, so a line that was read in
 * several pieces and joined shows as one pair of its full length.
 */
#ifndef ORVE_TEST_HEADER_LINES_H
#define ORVE_TEST_HEADER_LINES_H

#include "syntax/header_store.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace orve_test {

inline std::vector<std::pair<int, size_t>> woven_lines(const he_header h) {
    std::vector<std::pair<int, size_t>> lines;
    for (const he_line_buffer *l = h[he_weave_first]; l != nullptr; l = l->lwnex) {
        size_t n = static_cast<size_t>(l->ltext.length);
        for (const bigvstringl *o = l->lover; o != nullptr; o = o->link) n += static_cast<size_t>(o->val.length);
        lines.push_back({l->ltype, n});
    }
    return lines;
}

} // namespace orve_test

#endif
