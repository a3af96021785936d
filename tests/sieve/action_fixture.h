/* action_fixture.h - a filter run over a submission with the real action cases installed; the
 * result record is what the tests read (the actions only record).
 */
#ifndef ORVE_TEST_SIEVE_ACTION_FIXTURE_H
#define ORVE_TEST_SIEVE_ACTION_FIXTURE_H

#include "sieve_fixture.h"

#include "sieve/actions.h"
#include "sieve/match.h"
#include "syntax/header_read.h"

#include <string>
#include <vector>

namespace orve_test {

class ActionTest : public SieveTest {
  protected:
    void SetUp() override {
        SieveTest::SetUp();
        mm_master_record &m = *rec_;
        m.max_fileintoops = 10;
        m.max_redirectops = 32;
        m.max_vacationops = 2;
        m.max_notifyops = 0;
        m.max_addheaderops = 10;
        m.autoreply_timeout_default = 168;
        use_case("vacation", mm_sieve_vacation_case);
        use_case("header", mm_sieve_header_case);
        quick_ = mm_init_eval_context(MM_QUICK_VARIABLES, MM_QUICK_UNDEFINED_MODE, nullptr, ctx_);
    }

    mm_expression_eval &rec() { return *quick_->econtext; }
    bool has(mm_handling_options b) { return (rec().handling & (1u << b)) != 0; }
    // "ok" or "error: " and the reason.
    std::string outcome(const std::string &script) { return run(script) ? "ok" : "error: " + reason(); }

    static std::vector<std::string> texts(const vstringl *list) {
        std::vector<std::string> out;
        for (const vstringl *n = list; n != nullptr; n = n->link)
            out.emplace_back(n->val.body, static_cast<size_t>(orve::cs_len(&n->val)));
        return out;
    }

    static void push(he_header h, const std::string &text) {
        he_dispose_header(h);
        he_state *s = nullptr;
        he_header_read_options o{};
        he_push_header(&s, h, text.data(), static_cast<int32_t>(text.size()), &o);
        he_dispose_state(&s);
    }
    // The message header of the submission, from raw header text.
    void message(const std::string &text) { push(ctx_->mm_message_header[ctx_->mm_readwhich], text); }
};

} // namespace orve_test

#endif
