/* rules_internal.h - pieces the two X.400 rule interpreters share with the conversion drivers:
 * text helpers over counted strings, the trace writer, and the template scanner.
 *
 * The scanner reads a template, the pending result of a user routine and the pending result of
 * a mapping call (in that order of priority), parses "$" operators with their optional number,
 * collects the mapping (${name,input}) and user routine ($[[image,symbol,argument]) calls and
 * makes them, and hands every other operator to the direction's own handler. A failure sets
 * `fail` to its trace text and ends the template.
 */
#ifndef ORVE_X400_RULES_INTERNAL_H
#define ORVE_X400_RULES_INTERNAL_H

#include <orve/orve_types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "x400/convert.h"

namespace orve::x400rules {

inline std::string str(const vstring *v) {
    return v ? std::string(v->body, static_cast<size_t>(v->length > 0 ? v->length : 0))
             : std::string();
}
inline std::string str(const bigvstring *v) {
    return v ? std::string(v->body, static_cast<size_t>(v->length > 0 ? v->length : 0))
             : std::string();
}
// Sets a vstring from a text, cut at its capacity.
void set(vstring *v, std::string_view s);
void set(bigvstring *v, std::string_view s);
// The text of a parsed address slice.
std::string seg(const segstring &s);
// Writes a trace line (stamped, no line end added) and plain text on the diagnostic output.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void trace_more(std::string_view text);
// Dot element n of a text, from the left or from the right; false when missing.
bool dot_element(std::string_view text, int32_t n, bool from_right, std::string *out);
// Blanks compressed: runs of blanks and tabs become one blank, leading and trailing ones go.
std::string compress(std::string_view s);

enum place : int32_t { in_main = 0, in_tag = 1, in_mapping = 2, in_user = 3, in_channel = 4 };
enum op_result : int32_t { op_done, op_fail, op_want_char };

struct scanner {
    std::string tmpl;
    size_t tpos = 0;
    std::string user_res, map_res;
    size_t upos = 0, mpos = 0;
    bool last_from_template = false;
    place where = in_main, before_call = in_main;
    std::string mapping_text, user_text;
    int32_t quoting = 0; // bit 0 main text, bit 1 mapping text, bit 2 user text
    std::string fail;
    bool debug = false;
    bool backward = false, envelope = false;
    x400_mapping_routine mapping = nullptr;
    // The direction's main text and tag, and (first direction) the channel pattern.
    std::string *main_text = nullptr, *tag_text = nullptr, *channel_text = nullptr;

    bool next(char *c);
    void add(char c);
    void add(std::string_view s) {
        for (char c : s) add(c);
    }
    bool collecting() const { return where == in_mapping || where == in_user; }
    bool close_mapping();
    bool close_user();
};

// Runs a template through the scanner; Ops supplies
//   op_result op(scanner &, char lower, char original, int32_t n)
//   bool op_char(scanner &, char lower, int32_t n, char arg)
//   bool flag(scanner &, bool set, char arg)
// Returns false with s.fail set on a failure; the caller then checks its own end conditions.
template <class Ops> bool scan_template(scanner &s, Ops &ops) {
    enum { normal, dollar, number } state = normal;
    int32_t n = -1;
    char c;
    while (s.next(&c)) {
        if (state == normal) {
            if (c == '$') {
                state = dollar;
                n = -1;
            } else if (c == ']' && s.where == in_user) {
                if (!s.close_user()) return false;
            } else if (c == '}' && s.where == in_mapping) {
                if (!s.close_mapping()) return false;
            } else {
                s.add(c);
            }
            continue;
        }
        if (c >= '0' && c <= '9') {
            n = (n < 0 ? 0 : n) * 10 + (c - '0');
            if (n > X400_NUMBER_MAX) {
                s.fail = " [Failed; number too large]";
                return false;
            }
            state = number;
            continue;
        }
        state = normal;
        const char lower = static_cast<char>(::lower_case(static_cast<unsigned char>(c)));
        if (c == '$') {
            s.add('$');
        } else if (c == '{') {
            if (s.last_from_template && !s.collecting()) {
                s.before_call = s.where;
                s.where = in_mapping;
                s.mapping_text.clear();
            } else {
                s.add('{');
            }
        } else if (c == '[' || c == ']') {
            const bool from_template = s.last_from_template;
            char arg;
            if (!s.next(&arg)) {
                s.fail = " [Scan terminal state illegal]";
                return false;
            }
            if (c == '[' && arg == '[') {
                if (from_template && s.last_from_template && !s.collecting()) {
                    s.before_call = s.where;
                    s.where = in_user;
                    s.user_text.clear();
                } else {
                    s.add('[');
                }
            } else if (!ops.flag(s, c == '[', arg)) {
                return false;
            }
        } else {
            const op_result r = ops.op(s, lower, c, n);
            if (r == op_fail) return false;
            if (r == op_want_char) {
                char arg;
                if (!s.next(&arg)) {
                    s.fail = " [Scan terminal state illegal]";
                    return false;
                }
                if (!ops.op_char(s, lower, n, arg)) return false;
            }
        }
    }
    if (state != normal) {
        s.fail = " [Scan terminal state illegal]";
        return false;
    }
    if (s.where == in_mapping) {
        s.fail = " [Mapping terminal insert state illegal]";
        return false;
    }
    if (s.where == in_user) {
        s.fail = " [User routine terminal insert state illegal]";
        return false;
    }
    return true;
}

// Walks the templates of one key: calls run(template) for each record found, at most
// X400_RULE_TRIES of them, until one returns true. False for a key longer than the
// database takes (a cut key would be another rule's) and when no template succeeded.
template <class Run>
bool for_each_template(int32_t database, const std::string &key, bool debug, Run run,
                       int32_t *tries = nullptr);
bool search_key(int32_t database, const std::string &key, int32_t index, char *context,
                std::string *tmpl);

template <class Run>
bool for_each_template(int32_t database, const std::string &key, bool debug, Run run,
                       int32_t *tries) {
    if (debug) trace("Looking up \"%.*s\"\n", static_cast<int>(key.size()), key.data());
    if (key.size() > static_cast<size_t>(X400_TEXT_MAX)) {
        if (debug) trace_more(" [Key too long; not found]\n");
        return false;
    }
    char context[8];
    std::string tmpl;
    for (int32_t i = 0; i < X400_RULE_TRIES; ++i) {
        if (!search_key(database, key, i, context, &tmpl)) return false;
        if (tries) ++*tries;
        if (run(tmpl, i)) return true;
    }
    return false;
}

} // namespace orve::x400rules

#endif
