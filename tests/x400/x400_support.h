/* x400_support.h - shared helpers of the X.400 tests: the key table (x400_keys.h), list
 * builders and a view of a list as plain rows.
 */
#ifndef ORVE_TESTS_X400_SUPPORT_H
#define ORVE_TESTS_X400_SUPPORT_H

#include "core/vstring.h"
#include "x400/avpl.h"
#include "x400/ortext.h"
#include "x400_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace x400_test {

struct row {
    std::string name, value;
    int32_t keycode = 0, precedence = 0;
    bool operator==(const row &o) const {
        return name == o.name && value == o.value && keycode == o.keycode &&
               precedence == o.precedence;
    }
};

inline std::string str(const vstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length));
}
inline std::string str(const bigvstring &v) {
    return std::string(v.body, static_cast<size_t>(v.length));
}

inline vstring vs(const std::string &s) {
    vstring v;
    initstring(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

inline std::vector<row> rows(const ORattrvalue *l) {
    std::vector<row> out;
    for (; l; l = l->link)
        out.push_back({std::string(l->attrnam.body, static_cast<size_t>(l->attrnam.length)),
                       str(l->attrval), l->keycode, l->precedence});
    return out;
}

// "name=value" pairs of a list, for compact expectations.
inline std::vector<std::string> pairs(const ORattrvalue *l) {
    std::vector<std::string> out;
    for (const row &r : rows(l)) out.push_back(r.name + "=" + r.value);
    return out;
}

// A node with the given fields appended to *l.
inline ORattrvalue *add(AVPL *l, const std::string &name, const std::string &value,
                        int32_t keycode = 0, int32_t precedence = 0) {
    ORattrvalue *n = orve::x400_new_node(precedence);
    orve::cs_set(&n->attrnam, name.data(), static_cast<int32_t>(name.size()));
    orve::cs_set(&n->attrval, value.data(), static_cast<int32_t>(value.size()));
    n->keycode = keycode;
    ORattrvalue **t = l;
    while (*t) t = &(*t)->link;
    *t = n;
    return n;
}

// A list read from O/R text; the test fails when the text is refused.
inline AVPL read(const std::string &text, bool rhs = false) {
    AVPL l = nullptr;
    EXPECT_TRUE(x400_mbx_to_avpl(text, &l, rhs, 0, X400_PS_NONE)) << text;
    return l;
}

// Owns a list for a test's duration.
struct list_guard {
    AVPL l = nullptr;
    list_guard() = default;
    explicit list_guard(AVPL p) : l(p) {}
    ~list_guard() { x400_disp_avpl(&l); }
    list_guard(const list_guard &) = delete;
    list_guard &operator=(const list_guard &) = delete;
};

} // namespace x400_test

#endif
