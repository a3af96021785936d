/* recipient_fixture.h - a submission context over an in-memory configuration with routing:
 * the local channel "l" (local.example), "tcp_local" (gw.example, hosts x.example and
 * y.example), a reprocessing channel and a notification channel; helpers to add recipients
 * and read the reply, the trees and the notification entries.
 */
#ifndef ORVE_TEST_RECIPIENT_FIXTURE_H
#define ORVE_TEST_RECIPIENT_FIXTURE_H

#include "rewrite/rewrite_fixture.h"

#include "core/lists.h"
#include "submit/addrtree.h"
#include "submit/context.h"
#include "submit/recipient.h"

#include <string>
#include <vector>

namespace recipient_test {

using orve_test::str;
using orve_test::vs;

inline std::string seg(const segstring &s) {
    if (s.link == nullptr || s.length <= 0)
        return {};
    return std::string(s.link->val.body + s.base, static_cast<size_t>(s.length));
}
inline std::string node_text(const vstringl *n) { return n != nullptr ? str(n->val) : std::string("<nil>"); }

class RecipientTest : public orve_test::RewriteTest {
  protected:
    void SetUp() override {
        RewriteTest::SetUp();
        tcp_ = add_channel("tcp_local", "gw.example");
        add_host("x.example", tcp_, "x.example", false);
        add_host("y.example", tcp_, "y.example", false);
        reprocess_ = add_channel("reprocess", "reprocess.example");
        rec_->reprocess_channel_index = reprocess_;
        rec_->max_alias_levels = 10;
        rec_->block_size = 1024;
        chan(local_).localbehavior = 0;
        saved_jacket_ = os_environment.jacket_access;
        os_environment.jacket_access = 0;
        ASSERT_EQ(mmc_sbinit(&ctx_), 9);
        ctx_->mm_source_channel = &chan(local_);
        ctx_->mm_add_envelope = true;
        ctx_->mm_host = vs("local.example");
        ctx_->mm_return_address = vs("sender@x.example");
        std::memset(ctx_->mm_orig_adr_type, ' ', sizeof ctx_->mm_orig_adr_type);
        ctx_->mm_arguments.delivery_receipt = 4;
        ctx_->mm_expandlimit = MM_NO_LIMIT; // as envelope start leaves it without a limit
        for (vstring &o : ctx_->mm_arguments.optin)
            o.length = -1; // no spam-filter opt-in, as envelope start leaves it
    }
    void TearDown() override {
        mmc_sbend(&ctx_);
        os_environment.jacket_access = saved_jacket_;
        RewriteTest::TearDown();
    }
    rp_bufstruct add(const std::string &adr, const std::string &orig = "") {
        vstring a = vs(adr), o = vs(orig);
        EXPECT_EQ(mmc_wadr(ctx_, &o, &a), 9);
        rp_bufstruct r{};
        mmc_rrply(ctx_, &r);
        return r;
    }
    // Trace of the expansion at level 1; traced() is what was written so far.
    void trace() {
        start_trace(0);
        ctx_->mm_context_debug = 1;
    }
    std::string traced() {
        if (trace_ != nullptr)
            std::fflush(trace_);
        return orve_test::read_file(trace_path_);
    }
    mm_address *head(int16_t channel) { return ctx_->mm_channel_addresses[channel]; }
    // The recipients of a channel in tree order.
    std::vector<mm_address *> recipients(int16_t channel) {
        std::vector<mm_address *> out;
        if (head(channel) == nullptr)
            return out;
        mmc_flatten_addresses(ctx_, head(channel));
        for (mm_address *a = head(channel)->link; a != nullptr; a = a->link)
            out.push_back(a);
        return out;
    }
    std::vector<mm_notary *> notices() {
        std::vector<mm_notary *> out;
        for (mm_notary *n = ctx_->mm_notary_recipients; n != nullptr; n = n->link)
            out.push_back(n);
        return out;
    }

    mm_context *ctx_ = nullptr;
    int16_t tcp_ = 0, reprocess_ = 0;
    int32_t saved_jacket_ = 0;
};

} // namespace recipient_test

#endif
