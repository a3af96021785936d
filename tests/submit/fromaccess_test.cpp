// The envelope access mapping: the probe, the input flags, the flags' elements in their fixed
// order, their effects, and the refusals.
#include "envelope_fixture.h"

#include "os/osmsg.h"
#include "syntax/header_store.h"

namespace orve_test {
namespace {

class FromAccessTest : public EnvelopeTest {
  protected:
    void SetUp() override {
        EnvelopeTest::SetUp();
        install_fast_sleep();
        fast_sleep_total = 0;
        saved_sleep_ = os_environment.centi_sleep_routine;
    }
    void TearDown() override {
        os_environment.centi_sleep_routine = saved_sleep_;
        EnvelopeTest::TearDown();
    }
    // One entry that answers `result` for every probe of the tcp_local channel.
    void answer(const std::string &result) {
        load_mappings("FROM_ACCESS\n  *|*|*|tcp_local|*|*  " + result + "\n");
    }
    os_centi_sleep_routine_t saved_sleep_ = nullptr;
};

TEST_F(FromAccessTest, ProbeElements) {
    load_mappings("FROM_ACCESS\n"
                  "  *|*|*|*|*|*  $N$X5.7.1|$0.$1.$2.$3.$4.$5\n");
    ctx_->mm_log_misc.transportinfo = vs("TCP");
    ctx_->mm_log_misc.applicationinfo = vs("SMTP");
    ctx_->mm_submit_type = mm_submit_soml;
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 96);
    EXPECT_EQ(reply_text(), "TCP.SMTP.SOML.tcp_local.a@b.example.");

    ctx_->mm_log_misc.tlsused = true;
    load_mappings("FROM_ACCESS\n  *  $:T$N$X5.7.1|tls\n  *  $N$X5.7.1|plain\n");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 96);
    EXPECT_EQ(reply_text(), "tls");
}

TEST_F(FromAccessTest, Refusals) {
    struct row {
        std::string result;
        rp_replyval value;
        int32_t status;
        std::string text;
    };
    const row rows[] = {
        {"$N", 217, 5007001, "Initial access check failure"},
        {"$F", 217, 5007001, "Initial access check failure"},
        {"4.2.1|Try$ later$N$X", 136, 4002001, "Try later"},
        {"5.1.0|Go$ away$N$X", 217, 5001000, "Go away"},
        {"bogus|Go$ away$N$X", 217, 5007001, "Go away"},
        {"$X", 9, 0, "return address and channel OK"},
    };
    for (const row &r : rows) {
        answer(r.result);
        const rp_replyval v = winit("tcp_local", "a@b.example");
        EXPECT_EQ(v, r.value == 9 ? 9 : 96) << r.result;
        EXPECT_EQ(reply_value(), r.value) << r.result;
        EXPECT_EQ(reply_status(), r.status) << r.result;
        EXPECT_EQ(reply_text(), r.text) << r.result;
    }
}

TEST_F(FromAccessTest, FlagsTakeTheirElementsInOrder) {
    // J and K share one element, I takes two, T the next, S the one after it.
    answer("new@c.example|nobody-xq|no-such-group-xq|tagged|5,6,7$J$K$I$T$S");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 96);
    EXPECT_EQ(reply_value(), 217) << "the failed user check adds N";
    EXPECT_EQ(str(ctx_->mm_forced_sender), "new@c.example");
    EXPECT_EQ(str(ctx_->mm_access_tag), "tagged");
    EXPECT_EQ(ctx_->mm_blocklimit, 5);
    EXPECT_EQ(ctx_->mm_recipientlimit, 6);
    EXPECT_EQ(ctx_->mm_recipientcutoff, 7);

    // I takes its two elements even when they are missing.
    answer("|$I$T");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 9);
    EXPECT_EQ(str(ctx_->mm_access_tag), "");

    // J replaces the return address that the later checks see.
    tcp().returnenvelope = MM_RETENV_ROUTABLE;
    answer("x@unroutable.example$J");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 96);
    EXPECT_EQ(str(ctx_->mm_return_address), "x@unroutable.example");
}

TEST_F(FromAccessTest, Effects) {
    tcp().smtp = 1;
    answer("25|X-Checked:$ yes|tag-a$ ,$ b|one@x.example,\"q,uoted\"@x.example|score=+2.5$!$V$Z$B$D$A$H$O$P$G$M$,");
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9) << reply_text();
    EXPECT_TRUE(ctx_->mm_no_vacation);
    EXPECT_EQ(ctx_->mm_handling, 1 | 2048);
    EXPECT_TRUE(ctx_->mm_force_bitbucket);
    EXPECT_EQ(ctx_->mm_protocol_delay, 25);
    EXPECT_EQ(fast_sleep_total.load(), 25);
    EXPECT_EQ(ctx_->mm_holdit, 1 | 2 | 8);
    EXPECT_EQ(str(ctx_->mm_arguments.conversion_tag), "tag-a , b");
    EXPECT_EQ(ctx_->mm_in_place[0], mm_in_header);
    std::string header;
    for (he_line_buffer *l = ctx_->mm_message_header[0][he_weave_first]; l != nullptr; l = l->lwnex)
        header += std::string(l->ltext.body, l->ltext.length) + "\n";
    EXPECT_NE(header.find("X-Checked: yes"), std::string::npos) << header;
    auto *stack = static_cast<vstringl *>(ctx_->mm_arguments.capture_stack);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(str(stack->val), "\"q,uoted\"@x.example");
    ASSERT_NE(stack->prev, nullptr);
    EXPECT_EQ(str(stack->prev->val), "one@x.example");
    EXPECT_DOUBLE_EQ(ctx_->mm_spamlevel, 2.5);
    EXPECT_EQ(str(ctx_->mm_spamtext), "score=+2.5");

    // A negative delay sleeps but is not kept; the spam adjustment is clamped.
    fast_sleep_total = 0;
    answer("-40|level$ -20000$D$,");
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9);
    EXPECT_EQ(fast_sleep_total.load(), 40);
    EXPECT_EQ(ctx_->mm_protocol_delay, 0);
    EXPECT_DOUBLE_EQ(ctx_->mm_spamlevel, -10000.0);

    // Without a digit or sign nothing changes.
    answer("none$,");
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9);
    EXPECT_EQ(ctx_->mm_spamlevel, -1e20);
    EXPECT_EQ(ctx_->mm_spamtext.length, 0);
}

TEST_F(FromAccessTest, EffectsStayAfterARefusal) {
    answer("held|Refused$ here$H$T$N");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 96);
    EXPECT_EQ(reply_text(), "Refused here");
    EXPECT_EQ(ctx_->mm_holdit, 1);
    EXPECT_EQ(str(ctx_->mm_access_tag), "held");
}

TEST_F(FromAccessTest, OperatorMessages) {
    std::vector<std::string> sent;
    static std::vector<std::string> *out;
    out = &sent;
    os_syslog_routine saved = os_set_syslog_routine([](int, const char *t) { out->push_back(t); });
    answer("note$ one$<");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 9);
    answer("note$ two$>");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 9);
    answer("nobody-xq|no-such-group-xq|note$ three$I$>");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 96);
    os_set_syslog_routine(saved);
    std::string all;
    for (auto &s : sent) all += s + "\n";
    EXPECT_NE(all.find("note one"), std::string::npos) << all;
    EXPECT_EQ(all.find("note two"), std::string::npos) << all;
    EXPECT_NE(all.find("note three"), std::string::npos) << all;
}

TEST_F(FromAccessTest, DebugFlag) {
    start_trace(0);
    rec_->mm_debug = 4;
    answer("7$U");
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9);
    EXPECT_EQ(ctx_->mm_context_debug, 7);
    EXPECT_EQ(ctx_->mm_channel_debug & 1, 1);
    answer("x$U");
    ASSERT_EQ(winit("tcp_local", "a@b.example"), 9);
    EXPECT_EQ(ctx_->mm_context_debug, 4);
    const std::string trace = stop_trace();
    EXPECT_NE(trace.find("Debug output enabled, shareable image version"), std::string::npos);
}

} // namespace
} // namespace orve_test
