/* sieve_fixture.h - a configuration with channels and mappings, a submission context, the open
 * caches and URL contexts, and the filter layer's own routines installed; small recording
 * cases in place of a few Sieve functions (they record what they saw, so that tests can see
 * arguments after substitution and the order of calls). The debug probe stays in place of the
 * real debug (which writes a trace line only while tracing) because most tests read their
 * outcome through it; tests of the real one put it back from saved_cases().
 */
#ifndef ORVE_TEST_SIEVE_FIXTURE_H
#define ORVE_TEST_SIEVE_FIXTURE_H

#include "../submit/envelope_fixture.h"

#include "expr/rtvalues.h"
#include "rewrite/caches.h"
#include "rewrite/urls.h"
#include "sieve/evalframe.h"
#include "sieve/sieve.h"

#include <string>
#include <utility>
#include <vector>

namespace orve_test {

inline std::string str(const bigvstring &v) { return std::string(v.body, static_cast<size_t>(orve::cs_len(&v))); }

// What the stand-in cases saw, in call order ("debug <text>", "header", ...).
inline std::vector<std::string> &case_log() {
    static std::vector<std::string> log;
    return log;
}

inline std::string value_text(const sy_value &v) {
    std::string s;
    if (v.tvalue == sy_stringop) orve::expr::flat_text(v, s);
    return s;
}

// debug probe: the text of its argument, substituted.
inline void debug_case(LOC_mm_eval_function *st) {
    sy_value a{};
    checkerror(mm_eval_arg(st->context, 1, &a, st->freason, st->fparams, true, st), st);
    case_log().push_back("debug " + value_text(a));
    sy_dispose_value(&a);
}

// header: a true test that captured one value as match variable 1.
inline void header_case(LOC_mm_eval_function *st) {
    case_log().push_back("header");
    mm_expression_eval *e = st->context->econtext;
    dispose_bigvstringl_list(&e->wildarray);
    e->wildarray = orve::new_clear_bigvstringl();
    orve::cs_sets(&e->wildarray->val, "captured");
    e->wildarray->generation = 1;
    orve::expr::set_integer(st->fresult, 1);
}

inline void vacation_case(LOC_mm_eval_function *st) {
    case_log().push_back("vacation " + std::to_string(st->argc));
}

inline int32_t code_of(const char *name) {
    vstring n{};
    orve::cs_sets(&n, name);
    return MM_SIEVE_FIRST_CODE + mm_find_sieve_function(&n);
}

// The stand-ins replace whatever cases the build registered; the saved ones come back after.
inline std::vector<std::pair<int32_t, mm_sieve_case>> &saved_cases() {
    static std::vector<std::pair<int32_t, mm_sieve_case>> saved;
    return saved;
}
inline void use_case(const char *name, mm_sieve_case routine) {
    const int32_t code = code_of(name);
    saved_cases().emplace_back(code, mm_set_sieve_case(code, routine));
}
inline void install_cases() {
    case_log().clear();
    use_case("debug", debug_case);
    use_case("header", header_case);
    use_case("vacation", vacation_case);
}
inline void remove_cases() {
    auto &saved = saved_cases();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) mm_set_sieve_case(it->first, it->second);
    saved.clear();
}

// A text as a chain of 1024-character nodes (the form the quick parse takes).
struct text_chain {
    bigvstringl *head = nullptr;
    explicit text_chain(const std::string &s) {
        bigvstringl **tail = &head;
        for (size_t at = 0; at < s.size() || head == nullptr; at += SY_NODE_TEXT) {
            bigvstringl *n = orve::new_clear_bigvstringl();
            const size_t k = s.size() - at < static_cast<size_t>(SY_NODE_TEXT) ? s.size() - at : SY_NODE_TEXT;
            orve::cs_set(&n->val, s.data() + at, static_cast<int32_t>(k));
            *tail = n;
            tail = &n->link;
            if (s.empty()) break;
        }
    }
    ~text_chain() { dispose_bigvstringl_list(&head); }
    text_chain(const text_chain &) = delete;
    text_chain &operator=(const text_chain &) = delete;
};

class SieveTest : public EnvelopeTest {
  protected:
    void SetUp() override {
        EnvelopeTest::SetUp();
        mm_master_record &m = *rec_;
        m.max_variables = 128;
        m.enable_regex = 1;
        m.expression_cache_size = 500;
        m.expression_cache_timeout = 600;
        m.return_address = vs("postmaster@local.example");
        mm_create_open_caches(rec_);
        mm_url_init_contexts(64);
        mm_sieve_register();
        install_cases();
    }
    void TearDown() override {
        mm_dispose_eval_context(&quick_);
        sy_dispose_expression(&exp_);
        dispose_vstringl_list(&list_);
        remove_cases();
        EnvelopeTest::TearDown();
        mm_dispose_open_caches();
    }

    // Compiles a text with the quick parse on the fixture's handle; the reason comes back.
    bool compile(const std::string &text) {
        sy_dispose_expression(&exp_);
        dispose_vstringl_list(&list_);
        reason_ = {};
        text_chain t(text);
        return mm_parse_quick(&quick_, t.head, &exp_, &list_, &reason_);
    }
    // Compiles and runs; false with the reason of whichever step failed.
    bool run(const std::string &text) {
        if (!compile(text)) return false;
        mm_wipe_eval_context(quick_);
        sy_value result{};
        result.tvalue = sy_numbop;
        const bool ok = mm_eval_quick(quick_, exp_, &result, &reason_);
        sy_dispose_value(&result);
        return ok;
    }
    std::string reason() const { return str(reason_); }

    // A filter source file in the test's directory; returns its file: URL.
    std::string filter_file(const std::string &name, const std::string &text) {
        write_file(path(name), text);
        return "file:" + path(name);
    }
    static bigvstring big(const std::string &s) {
        bigvstring b{};
        orve::cs_set(&b, s.data(), static_cast<int32_t>(s.size() < 1024 ? s.size() : 1024));
        return b;
    }
    // Attaches a filter URL to a list at a level.
    int32_t attach(const std::string &url, mm_sieve **list, int32_t level, const char *address = nullptr,
                   mm_channel *channel = nullptr) {
        bigvstring u = big(url);
        vstring a = vs(address != nullptr ? address : "");
        last_reason_ = {};
        return mmc_process_sieve_file(ctx_, &u, address != nullptr ? &a : nullptr, nullptr, list, level, channel,
                                      &last_reason_, nullptr);
    }

    mm_eval_context *quick_ = nullptr;
    sy_expression *exp_ = nullptr;
    vstringl *list_ = nullptr;
    vstring reason_{};
    vstring last_reason_{};
};

} // namespace orve_test

#endif
