/* expr_fixture.h - compiling and dumping expressions in tests.
 *
 * name_check: a table-driven stand-in for the caller's check routine. Names in `refs` are
 * accepted with their code; with accept_all every other name is accepted with code 0; names in
 * `refuse_text` are refused with that reason; capabilities (count -2) are accepted when listed
 * in `capabilities`. Every call is recorded as (name, count).
 * compile(): runs sy_parse_expression over a text (split into a bigvstring and 1024-character
 * overflow nodes), dumps the code one line per output call joined by "\n", and frees it all.
 */
#ifndef ORVE_TEST_EXPR_FIXTURE_H
#define ORVE_TEST_EXPR_FIXTURE_H

#include "support/cs_fixtures.h"
#include "expr/expr.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orve_test {

struct name_check {
    std::map<std::string, int32_t> refs;
    std::map<std::string, std::string> refuse_text;
    std::set<std::string> capabilities;
    bool accept_all = true;
    std::vector<std::pair<std::string, int32_t>> calls;

    static bool routine(void *context, const vstring *name, int32_t args, int32_t *ref,
                        vstring *reason) {
        auto *self = static_cast<name_check *>(context);
        std::string n = str(*name);
        self->calls.emplace_back(n, args);
        if (args == SY_CHECK_REQUIRE) {
            if (self->capabilities.count(n)) return true;
            auto it = self->refuse_text.find(n);
            if (it != self->refuse_text.end()) initstrings(reason, it->second.c_str());
            return false;
        }
        auto it = self->refuse_text.find(n);
        if (it != self->refuse_text.end()) {
            initstrings(reason, it->second.c_str());
            return false;
        }
        auto r = self->refs.find(n);
        if (r != self->refs.end()) {
            *ref = r->second;
            return true;
        }
        return self->accept_all;
    }
};

struct source_text {
    bigvstring head{};
    bigvstringl *over = nullptr;
    explicit source_text(const std::string &s) {
        size_t first = s.size() < 1024 ? s.size() : 1024;
        orve::cs_set(&head, s.data(), static_cast<int32_t>(first));
        bigvstringl **tail = &over;
        for (size_t at = first; at < s.size(); at += 1024) {
            bigvstringl *n = orve::new_clear_bigvstringl();
            size_t k = s.size() - at < 1024 ? s.size() - at : 1024;
            orve::cs_set(&n->val, s.data() + at, static_cast<int32_t>(k));
            *tail = n;
            tail = &n->link;
        }
    }
    ~source_text() { dispose_bigvstringl_list(&over); }
    source_text(const source_text &) = delete;
    source_text &operator=(const source_text &) = delete;
};

inline bool collect_line(void *context, const hugevstring *line) {
    auto *out = static_cast<std::vector<std::string> *>(context);
    out->push_back(text(*line));
    return true;
}

inline std::string dump_of(const sy_expression *exp, intptr_t store = 0,
                           int32_t max = 2147483647) {
    std::vector<std::string> lines;
    sy_dump_expression(exp, 1, max, store, &lines, collect_line);
    std::string all;
    for (size_t i = 0; i < lines.size(); ++i) all += (i ? "\n" : "") + lines[i];
    return all;
}

struct compile_result {
    bool ok = false;
    std::string dump;
    std::string reason;
};

// Compiled code kept for inspection; freed at the end.
struct compiled {
    bool ok = false;
    sy_expression *exp = nullptr;
    vstringl *list = nullptr;
    vstring reason{};
    compiled(const std::string &src, int32_t flags, name_check *check = nullptr,
             bool multiple = true) {
        source_text t(src);
        ok = sy_parse_expression(check, &t.head, t.over, multiple, flags, &exp, &list, &reason,
                                 check ? name_check::routine : nullptr);
    }
    ~compiled() {
        if (ok) {
            sy_dispose_expression(&exp);
            dispose_vstringl_list(&list);
        }
    }
    compiled(const compiled &) = delete;
    compiled &operator=(const compiled &) = delete;
    // Element n (0-based) of the chain.
    const sy_element &at(int32_t n) const {
        const sy_expression *e = exp;
        while (n >= e->length) {
            n -= e->length;
            e = e->link;
        }
        return e->body[n + 1];
    }
    int32_t size() const {
        int32_t n = 0;
        for (const sy_expression *e = exp; e; e = e->link) n += e->length;
        return n;
    }
};

inline compile_result compile(const std::string &src, int32_t flags, name_check *check = nullptr,
                              bool multiple = true) {
    name_check local;
    compiled c(src, flags, check ? check : &local, multiple);
    compile_result r;
    r.ok = c.ok;
    r.reason = str(c.reason);
    if (c.ok) r.dump = dump_of(c.exp);
    return r;
}

// The reason without its source window.
inline std::string message_of(const std::string &reason) {
    size_t k = reason.find(" [");
    return k == std::string::npos ? reason : reason.substr(0, k);
}

inline std::string literal(const segstring &s) {
    vstring v;
    sy_segcopystring(&v, &s, 0);
    return str(v);
}

} // namespace orve_test

#endif
