/* cs_fixtures.h - counted strings and long values for tests.
 *
 * cs<C>(text): a counted string of capacity C holding text (cut at C); the body past the text is
 * filled with 'Z' so that a read beyond the length shows up as wrong output.
 * text(s): the counted text as a std::string.
 * vs(text), str(v): the same two for a vstring.
 * long_value: a bigvstring and its overflow chain built from parts (the first part is the
 * string, each further part one node, empty parts allowed); the chain is disposed at the end.
 */
#ifndef ORVE_TEST_CS_FIXTURES_H
#define ORVE_TEST_CS_FIXTURES_H

#include "core/lists.h"
#include "core/longvalue.h"
#include "core/vstring.h"

#include <cstring>
#include <string>
#include <vector>

namespace orve_test {

template <int C> orve_counted_string<C> cs(const std::string &s) {
    orve_counted_string<C> v;
    std::memset(&v, 'Z', sizeof v);
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

template <int C> std::string text(const orve_counted_string<C> &s) {
    return std::string(s.body, static_cast<size_t>(orve::cs_len(&s)));
}

// Shorthands for the general text type.
inline vstring vs(const std::string &s) {
    return cs<256>(s);
}
inline std::string str(const vstring &v) {
    return text(v);
}

struct long_value {
    bigvstring text{};
    bigvstringl *over = nullptr;

    long_value() = default;
    explicit long_value(const std::vector<std::string> &parts) {
        text = cs<1024>(parts.empty() ? std::string() : parts[0]);
        for (size_t i = 1; i < parts.size(); ++i) add_node(parts[i]);
    }
    long_value(const long_value &) = delete;
    long_value &operator=(const long_value &) = delete;
    ~long_value() { dispose_bigvstringl_list(&over); }

    // Appends a node holding s at the end of the chain.
    bigvstringl *add_node(const std::string &s) {
        bigvstringl *n = orve::new_clear_bigvstringl();
        n->val = cs<1024>(s);
        bigvstringl **p = &over;
        while (*p) p = &(*p)->link;
        *p = n;
        return n;
    }
    // The whole text: the string followed by every node.
    std::string all() const {
        std::string s = orve_test::text(text);
        for (const bigvstringl *n = over; n; n = n->link) s += orve_test::text(n->val);
        return s;
    }
    // Lengths of the string and of every node.
    std::vector<int> parts() const {
        std::vector<int> v{text.length};
        for (const bigvstringl *n = over; n; n = n->link) v.push_back(n->val.length);
        return v;
    }
};

} // namespace orve_test

#endif
