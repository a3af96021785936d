/* runtime_fixture.h - compiling and running expressions in tests.
 *
 * runner holds an evaluation context (size, undefined-variable mode, external variables) and
 * compiles texts against it with sy_check_function, then runs them with sy_eval_function on a
 * fresh stack. show() renders a value: integers in decimal, strings as their text, lists as
 * [a|b|c]; a failed run renders as "error: " and the text, a failed compile as "compile: " and
 * the text without its source window.
 */
#ifndef ORVE_TEST_RUNTIME_FIXTURE_H
#define ORVE_TEST_RUNTIME_FIXTURE_H

#include "expr/expr_fixture.h"
#include "expr/rtvalues.h"
#include "expr/runtime.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace orve_test {

inline std::string show(const sy_value &v) {
    switch (v.tvalue) {
    case sy_numbop:
        return std::to_string(v.u.nvalue);
    case sy_stringop: {
        std::string s;
        orve::expr::flat_text(v, s);
        return s;
    }
    case sy_listop: {
        std::string s = "[";
        bool first = true;
        for (const auto &it : orve::expr::list_items(v)) {
            if (!first) s += "|";
            first = false;
            s += it.text;
        }
        return s + "]";
    }
    case sy_realop:
        return "real";
    case sy_setop:
        return "set";
    default:
        return "?";
    }
}

struct stack_holder {
    sy_stack *stack = static_cast<sy_stack *>(std::malloc(sizeof(sy_stack)));
    stack_holder() { stack->length = 0; }
    ~stack_holder() { std::free(stack); }
};

struct runner {
    sy_eval_context *ctx;
    int32_t status = 0;     // status of the last run
    std::string raw_reason; // reason of the last run or compile
    sy_eval_routine routine = sy_eval_function;

    explicit runner(int32_t size = 64, int32_t mode = 3, sy_extvars_routine ev = nullptr)
        : ctx(sy_init_eval_context(size, mode, ev)) {}
    ~runner() { sy_dispose_eval_context(&ctx); }
    runner(const runner &) = delete;
    runner &operator=(const runner &) = delete;

    // Compiles and runs; the rendered result.
    std::string run(const std::string &src, int32_t flags = SY_FLAG_STATEMENTS | SY_FLAG_LOOPS) {
        source_text t(src);
        sy_expression *exp = nullptr;
        vstringl *list = nullptr;
        vstring reason{};
        if (!sy_parse_expression(ctx, &t.head, t.over, true, flags, &exp, &list, &reason,
                                 sy_check_function)) {
            raw_reason = str(reason);
            status = 0;
            return "compile: " + message_of(raw_reason);
        }
        std::string out = eval(exp);
        sy_dispose_expression(&exp);
        dispose_vstringl_list(&list);
        return out;
    }

    std::string eval(const sy_expression *exp) {
        stack_holder s;
        sy_value result;
        vstring reason{};
        bool exitif = false;
        int32_t level = 0;
        status = sy_inner_eval(s.stack, ctx, exp, 1, SY_RUN_TO_END, routine, &exitif, &level, 0,
                               &result, &reason);
        raw_reason = str(reason);
        std::string out = status == 0 ? "error: " + raw_reason : show(result);
        sy_dispose_value(&result);
        return out;
    }
};

} // namespace orve_test

#endif
