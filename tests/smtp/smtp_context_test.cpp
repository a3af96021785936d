// The SMTP session context: creation over the channel's port, cloning, ending, the default
// context and the line-end switches of the channel modes.
#include "smtp_fixture.h"

#include "queue/qu_context.h"
#include "submit/context.h"

namespace smtp_test {
namespace {

using ContextTest = SmtpTest;

// The fixture built ctx_ for tcp_local with max_packet_size 4096, so the port 2525 and both size
// limits checked here come from SMTP_MAIN_CNF and SetUp, and change along with them.
TEST_F(ContextTest, InitialValuesAndThePortOfTheChannel) {
    EXPECT_EQ(ctx_->smtp_port, 2525);
    EXPECT_EQ(ctx_->smtp_sd, -1);
    EXPECT_EQ(ctx_->smtp_tls_context, -1);
    EXPECT_EQ(ctx_->smtp_packet_size_limit, 4096);
    EXPECT_EQ(ctx_->smtp_max_local_packet_size, 4096);
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[DATA_RECEIVE_TIME], 5);
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[ALLOW_RECIPIENTS_PER_TRANSACTION], 128);
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[FAST_SMTP_SESSION_TIME_LIMIT], 30);
    EXPECT_DOUBLE_EQ(ctx_->smtp_real_option_value_table[1], 0.001666);
    // The operator commands start disabled; SEND too.
    EXPECT_EQ(ctx_->smtp_disable_address, 1);
    EXPECT_EQ(ctx_->smtp_disable_status, 1);
    EXPECT_EQ(ctx_->smtp_disable_general, 1);
    EXPECT_EQ(ctx_->smtp_disable_circuit, 1);
    EXPECT_EQ(ctx_->smtp_disable_send, 1);
    EXPECT_EQ(ctx_->smtp_disable_expand, 0);
    ASSERT_NE(ctx_->smtp_mmc_context, nullptr);
    ASSERT_NE(ctx_->smtp_quc_context, nullptr);
    // The queue context keeps the channel as 32 raw characters, blank padded, so the comparison
    // takes exactly 32 and does not look for a terminator.
    EXPECT_EQ(std::string(ctx_->smtp_quc_context->qu_cache_channel, 32), chan("tcp_local"));

    // A second init changes nothing, not even the port.
    smtp_context *before = ctx_;
    // 77 is a port that neither channel would give: had the second init read tcp_blank, the field
    // would now hold 25.
    ctx_->smtp_port = 77;
    smtpc_init(&ctx_, chan("tcp_blank").c_str(), 1);
    EXPECT_EQ(ctx_, before);
    EXPECT_EQ(ctx_->smtp_port, 77);

    // Port 25 is the fallback in three different cases: a channel without a port keyword, one
    // whose port is not a number ("x25") and a channel the configuration does not have.
    struct {
        const char *channel;
        int32_t port;
    } ports[] = {{"tcp_local", 2525}, {"tcp_blank", 25}, {"tcp_bad", 25}, {"no_such_channel", 25}};
    for (const auto &p : ports) {
        smtp_context *c = nullptr;
        smtpc_init(&c, chan(p.channel).c_str(), 1);
        EXPECT_EQ(c->smtp_port, p.port) << p.channel;
        EXPECT_TRUE(c->smtp_mmc_context->mm_master_operation) << p.channel;
        smtpc_end(&c);
        EXPECT_EQ(c, nullptr);
    }
    // This empties ctx_ before TearDown does, so TearDown's own smtpc_end also meets a null
    // pointer and relies on the rule checked by the second call.
    smtpc_end(&ctx_);
    smtpc_end(&ctx_); // a null context: nothing
    EXPECT_EQ(ctx_, nullptr);
}

TEST_F(ContextTest, EnvironmentShapesNewContexts) {
    // The environment record is read while a context is being made, so it must be filled in before
    // smtp_init_internal. TearDown puts the saved record back, and these values do not reach the
    // next test.
    smtp_environment.max_packet_size = 0;
    smtp_environment.cont_out_char = 0;
    smtp_environment.cont_position = 72;
    initstrings(&smtp_environment.routing_system, "router.example");
    smtp_context *c = nullptr;
    smtp_init_internal(&c);
    EXPECT_LT(c->smtp_max_local_packet_size, 1) << "no output buffering";
    // A continuation character of 0 means that there is none: the set stays empty, and even byte 0
    // is not a member.
    for (int b = 0; b < 256; ++b) EXPECT_FALSE(c->smtp_cont_in_charset.has(static_cast<unsigned char>(b)));
    EXPECT_EQ(c->smtp_cont_position, 72);
    EXPECT_EQ(text(c->smtp_routing_system), "router.example");
    smtpc_end(&c);

    // The environment can lower the packet size but not raise it past 4096: 100000 ends up as
    // 4096, while the 0 above stayed below 1.
    smtp_environment.max_packet_size = 100000;
    smtp_environment.cont_out_char = '-';
    // c can be used again because smtpc_end set it to null; an init on a context that still exists
    // would change nothing.
    smtp_init_internal(&c);
    EXPECT_EQ(c->smtp_max_local_packet_size, 4096);
    EXPECT_TRUE(c->smtp_cont_in_charset.has('-'));
    smtpc_end(&c);
}

TEST_F(ContextTest, CloneKeepsOptionsAndDropsTheConnection) {
    // Each field gets a value that differs from a fresh context, so that a copied field can be
    // told from one that was reset. For example, smtp_tls_context starts at -1, and the 0 found in
    // the clone can only have come from here.
    ctx_->smtp_integer_option_value_table[COMMAND_RECEIVE_TIME] = 3;
    ctx_->smtp_transaction_count = 4;
    ctx_->smtp_size_delay_amount[2] = 17;
    ctx_->smtp_tls_context = 0;
    initstrings(&ctx_->smtp_banner_host, "mx.local.example");
    initstrings(&ctx_->smtp_open_connection, "relay.example");
    initstrings(&ctx_->smtp_actual_connection, "10.0.0.1");
    initstrings(&ctx_->smtp_external_user, "alice");
    ctx_->smtp_open_successes = 3;
    ctx_->smtp_sd = 12;
    ctx_->smtp_tls_done = 1;
    ctx_->smtp_auth_done = 1;
    ctx_->smtp_sasl_server_done = 1;
    ctx_->smtp_sasl_client_done = 1;
    ctx_->smtp_auth_context = ctx_;
    ctx_->smtp_sasl_server_context = reinterpret_cast<sasl_conn *>(ctx_);
    // SetUp made ctx_ with 0 as the last argument, so the flag is set by hand here; the clone has
    // to take it over from the source.
    ctx_->smtp_mmc_context->mm_master_operation = true;
    ctx_->smtp_waste_lf = 1;
    biginitstrings(&ctx_->smtp_wrap_data, "rest of a wrapped line");

    smtp_context *copy = nullptr;
    smtpc_copy(&copy, ctx_);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->smtp_integer_option_value_table[COMMAND_RECEIVE_TIME], 3);
    EXPECT_EQ(copy->smtp_transaction_count, 4);
    EXPECT_EQ(copy->smtp_size_delay_amount[2], 17);
    EXPECT_EQ(copy->smtp_tls_context, 0);
    EXPECT_EQ(copy->smtp_port, 2525);
    EXPECT_EQ(text(copy->smtp_banner_host), "mx.local.example");
    EXPECT_EQ(copy->smtp_open_connection.length, 0);
    EXPECT_EQ(copy->smtp_actual_connection.length, 0);
    EXPECT_EQ(copy->smtp_external_user.length, 0);
    EXPECT_EQ(copy->smtp_open_successes, 0);
    EXPECT_EQ(copy->smtp_sd, -1);
    // ctx_ is attached to the scripted transport since SetUp. The clone must start without a
    // stream, otherwise two sessions would read and write the same one.
    EXPECT_EQ(copy->smtp_scontext, SMTP_NO_SCONTEXT);
    EXPECT_EQ(copy->smtp_tls_done, 0);
    EXPECT_EQ(copy->smtp_auth_done, 0);
    EXPECT_EQ(copy->smtp_sasl_server_done, 0);
    EXPECT_EQ(copy->smtp_sasl_client_done, 0);
    EXPECT_EQ(copy->smtp_auth_context, nullptr);
    EXPECT_EQ(copy->smtp_sasl_server_context, nullptr);
    EXPECT_EQ(copy->smtp_ehlo_options, nullptr);
    EXPECT_EQ(copy->smtp_open_cache, nullptr);
    EXPECT_EQ(copy->smtp_waste_lf, 0);
    EXPECT_EQ(copy->smtp_wrap_data.length, 0);
    ASSERT_NE(copy->smtp_mmc_context, nullptr);
    // The clone gets submission and dequeue contexts of its own, with the flag and the channel
    // name carried over. Shared ones would be ended twice, once with the copy and again with ctx_
    // in TearDown.
    EXPECT_NE(copy->smtp_mmc_context, ctx_->smtp_mmc_context);
    EXPECT_TRUE(copy->smtp_mmc_context->mm_master_operation);
    ASSERT_NE(copy->smtp_quc_context, nullptr);
    EXPECT_NE(copy->smtp_quc_context, ctx_->smtp_quc_context);
    EXPECT_EQ(std::string(copy->smtp_quc_context->qu_cache_channel, 32), chan("tcp_local"));
    // Both pointers refer to ctx_ itself and not to objects of their own, so they are cleared
    // before TearDown hands ctx_ to smtpc_end.
    ctx_->smtp_sasl_server_context = nullptr;
    ctx_->smtp_auth_context = nullptr;
    smtpc_end(&copy);
}

TEST_F(ContextTest, ThousandCyclesOfInitCopyAndEnd) {
    // LeakSanitizer reports anything that an end leaves behind.
    for (int i = 0; i < 1000; ++i) {
        smtp_context *c = nullptr, *d = nullptr;
        smtpc_init(&c, chan(i % 2 ? "tcp_local" : "tcp_blank").c_str(), 0);
        smtpc_copy(&d, c);
        // The source goes first on purpose: a clone that still pointed into it would touch
        // released memory when it is ended on the next line.
        smtpc_end(&c);
        smtpc_end(&d);
        ASSERT_EQ(c, nullptr);
        ASSERT_EQ(d, nullptr);
    }
}

TEST_F(ContextTest, DefaultContextIsTiedToTheDefaultSubmissionAndDequeueContexts) {
    ASSERT_EQ(smtp_context_default, nullptr);
    // The default pointers are set aside and nulled so that smtp_init has to make its own
    // contexts. Without this, smtp_end, which leaves all three globals null, would work on the
    // ones that were there before the test.
    mm_context *saved_mm = mm_context_default;
    qu_context *saved_qu = qu_context_default;
    mm_context_default = nullptr;
    qu_context_default = nullptr;
    smtp_init(chan("tcp_local").c_str(), 1);
    ASSERT_NE(smtp_context_default, nullptr);
    // Unlike a clone, the default SMTP context holds the very same objects as the two globals, so
    // a change through one is seen through the other.
    EXPECT_EQ(smtp_context_default->smtp_mmc_context, mm_context_default);
    EXPECT_EQ(smtp_context_default->smtp_quc_context, qu_context_default);
    EXPECT_TRUE(mm_context_default->mm_master_operation);
    EXPECT_EQ(smtp_context_default->smtp_port, 25) << "the short form does not read the port";
    smtp_context *first = smtp_context_default;
    // A second smtp_init keeps the existing object even though it names another channel.
    smtp_init(chan("tcp_blank").c_str(), 0);
    EXPECT_EQ(smtp_context_default, first);
    smtp_end();
    EXPECT_EQ(smtp_context_default, nullptr);
    EXPECT_EQ(mm_context_default, nullptr);
    EXPECT_EQ(qu_context_default, nullptr);
    mm_context_default = saved_mm;
    qu_context_default = saved_qu;
}

TEST_F(ContextTest, LineEndSwitchesOfTheChannelModes) {
    // Both flags 0 means that neither CR nor LF alone ends a line, as in the crlf modes; the
    // crorlf modes set both. smtp_none accepts a bare LF, just like smtp_lf.
    struct {
        int32_t mode;
        int32_t cr, lf;
    } modes[] = {{smtp_none, 0, 1}, {smtp_crlf, 0, 0}, {smtp_cr, 1, 0}, {smtp_lf, 0, 1}, {smtp_crorlf, 1, 1},
                 {lmtp_crlf, 0, 0}, {lmtp_cr, 1, 0},   {lmtp_lf, 0, 1}, {lmtp_crorlf, 1, 1}};
    // The rows share one context, so each call must also clear what the row before has set: going
    // from smtp_cr to smtp_lf has to turn smtp_cr_enough off again.
    for (const auto &m : modes) {
        smtp_set_line_ends(ctx_, m.mode);
        EXPECT_EQ(ctx_->smtp_cr_enough, m.cr) << m.mode;
        EXPECT_EQ(ctx_->smtp_lf_enough, m.lf) << m.mode;
    }
}

TEST_F(ContextTest, TraceLineWriters) {
    capture_trace();
    vstring line = vs("NAME=value");
    // The result is not the length written: the texts have 10 and 5 characters, and both calls
    // return 9.
    EXPECT_EQ(smtp_debug_write_line(ctx_, &line), 9);
    bigvstring row;
    biginitstrings(&row, "00 01");
    EXPECT_EQ(smtp_debug_output_line(ctx_, &row), 9);
    const std::string t = trace_text();
    EXPECT_NE(t.find("NAME=value\n"), std::string::npos) << t;
    // The row from the bigvstring is traced behind a "> " mark, which the search includes.
    EXPECT_NE(t.find("> 00 01\n"), std::string::npos) << t;
    // No TLS on the session: the application text stays as it is.
    initstrings(&ctx_->smtp_applicationinfo, "SMTP");
    smtp_add_cipher(ctx_);
    EXPECT_EQ(text(ctx_->smtp_applicationinfo), "SMTP");
}

} // namespace
} // namespace smtp_test
