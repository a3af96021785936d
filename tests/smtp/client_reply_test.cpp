// Reading and judging server replies in the SMTP client, and its error exits.
#include "client_fixture.h"

#include "log/logfile.h"
#include "support/orve_test.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

using namespace smtp_test;

namespace {

using ClientReplyTest = ClientFrameTest;

// Every offset of the 36 bytes serves as a cut, with a second cut three bytes later, so codes,
// separators and CRLF pairs all get torn apart. At cut 11 the middle piece is just the 250 of the
// second line, and its hyphen arrives with the next piece.
TEST_F(ClientReplyTest, MultiLineReplyCollectsAtEverySplit) {
    const std::string bytes = "250-first\r\n250-second  \r\n250 third\r\n";
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        script(split(bytes, {cut, cut + 3}));
        vstring line{}, collected{};
        // The first line keeps its code and hyphen in the collected text, while later lines lose
        // theirs and are joined by one blank, even after the two blanks that end the second line.
        // The line buffer ends up with the last line alone.
        ASSERT_EQ(smtpc_read_reply(frame_.get(), 10, "", false, &line, &collected, nullptr), SMTP_OK);
        EXPECT_EQ(text(collected), "250-first second third");
        EXPECT_EQ(text(line), "250 third");
        // The first read used up the scripted bytes, so they are scripted again for check_reply,
        // which must accept the same reply at the same cut.
        script(split(bytes, {cut}));
        EXPECT_EQ(check_reply(frame_.get(), false, "EHLO"), 1);
    }
}

TEST_F(ClientReplyTest, ShortAndEmptyLinesEndTheReply) {
    script({"25\r\n", "250 next\r\n"});
    EXPECT_EQ(check_reply(frame_.get(), false, "NOOP"), 1);
    // A bare CRLF gets a reply value and text of its own, 201, whereas a one-character line such
    // as x is judged a temporary error, 224.
    script({"\r\n"});
    EXPECT_EQ(check_reply(frame_.get(), false, "NOOP"), 0);
    EXPECT_EQ(reply().rp_val, 201);
    EXPECT_EQ(text(reply().rp_line), "Zero length SMTP status line");
}

TEST_F(ClientReplyTest, EnhancedCodesAndTextStart) {
    struct row {
        std::string bytes, code, collected;
    } rows[] = {
        {"550 5.1.1 No such user\r\n", "5.1.1", "smtp;550 5.1.1 No such user"},
        {"550-5.1.1   No  such\r\n550 5.1.1 user\r\n", "5.1.1", "smtp;550-5.1.1 No such user"},
        {"550-5.1.1 first\r\n550 5.1.1\r\n", "5.1.1", "smtp;550-5.1.1 first "},
        {"550 5.1.1\r\n", "5.1.1", "smtp;550 5.1.1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.bytes);
        script({r.bytes});
        vstring line{}, collected{}, code{};
        // The prefix goes once before the collected text. The enhanced code stays on the first
        // line and is dropped from continuation lines, and runs of blanks shrink to one. A
        // continuation that holds nothing but the code still adds its joining blank, hence the
        // trailing blank after "first".
        ASSERT_EQ(smtpc_read_reply(frame_.get(), 10, "smtp;", true, &line, &collected, &code), SMTP_OK);
        EXPECT_EQ(text(code), r.code);
        EXPECT_EQ(text(collected), r.collected);
    }
}

TEST_F(ClientReplyTest, CheckReplyJudgesTheLastLine) {
    struct row {
        std::string bytes;
        int32_t result;
        rp_replyval value;
        std::string text;
    } rows[] = {
        {"354 go ahead\r\n", 1, 0, ""},
        {"550-no\r\n550 never\r\n", 0, 210, "Permanent error from SMTP partner: 550-no never"},
        {"451 later\r\n", 0, 224, "Temporary error from SMTP partner: 451 later"},
        {"x\r\n", 0, 224, "Temporary error from SMTP partner: x"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.bytes);
        // The reply is put back to a success value before each row. The last two rows both expect
        // 224, so a value left over from the row before could otherwise pass for a fresh one.
        mmc_wrply(ctx_->smtp_mmc_context, 9, "", 0, 0, 0);
        script({r.bytes});
        EXPECT_EQ(check_reply(frame_.get(), false, "MAIL FROM"), r.result);
        // On success the value and text in the row are mere fillers. 354 counts as success here
        // just as a 2xx reply does.
        if (r.result == 0) {
            EXPECT_EQ(reply().rp_val, r.value);
            EXPECT_EQ(text(reply().rp_line), r.text);
        }
    }
}

// With no bytes to read, the result depends on the flag: false gives -1, distinct from the 0 of a
// refusal, and true leaves through the error exit.
TEST_F(ClientReplyTest, LostReplyExitsOrAnswersMinusOne) {
    script({});
    EXPECT_EQ(check_reply(frame_.get(), false, "RSET"), -1);
    script({});
    EXPECT_TRUE(aborted([&] { check_reply(frame_.get(), true, "RSET"); }));
    const std::string t = text(reply().rp_line);
    // The text starts with the cause of the failed read, so the test looks just for the part that
    // names the command.
    EXPECT_NE(t.find("; response to RSET command expected"), std::string::npos) << t;
    EXPECT_EQ(frame_->errorcode, reply().rp_val);
    EXPECT_TRUE(smtp_failed(frame_->errorcode));
}

TEST_F(ClientReplyTest, RefusalWithOutonexitLeavesThroughTheExit) {
    script({"554 go away\r\n"});
    EXPECT_TRUE(aborted([&] { check_reply(frame_.get(), true, "MAIL FROM"); }));
    // The exit carries the same 210 that a 5xx reply leaves in the reply value when the flag is
    // false.
    EXPECT_EQ(frame_->errorcode, 210);
}

TEST_F(ClientReplyTest, AccumulatedReplyJoinsLinesWithoutSeparators) {
    const std::string bytes = "334-abc\r\n334 def\r\n";
    // The cuts fall at 1, 4, 7, 10, 13 and 16: in each of the two lines once inside the code, once
    // right after the separator and once before the CRLF.
    for (size_t cut = 1; cut < bytes.size(); cut += 3) {
        script(split(bytes, {cut}));
        bigvstring acc{};
        // Codes and separators are stripped and nothing is put between the pieces, unlike the
        // blank that smtpc_read_reply inserts. An AUTH challenge is base64 and has to be rejoined
        // unbroken.
        EXPECT_EQ(check_accumulate_reply(frame_.get(), false, &acc), 1);
        EXPECT_EQ(text(acc), "abcdef");
    }
    script({"535 5.7.8 no\r\n"});
    bigvstring acc{};
    EXPECT_EQ(check_accumulate_reply(frame_.get(), false, &acc), 0);
    // The server's own words are left out of this text, whereas check_reply appends them.
    EXPECT_EQ(text(reply().rp_line), "Permanent error returned by SMTP partner");
    script({});
    EXPECT_TRUE(aborted([&] { check_accumulate_reply(frame_.get(), true, &acc); }));
    const std::string t = text(reply().rp_line);
    EXPECT_NE(t.find("; accumulated AUTH response expected"), std::string::npos) << t;
}

TEST_F(ClientReplyTest, BatchModeReadsNothing) {
    frame_->batch_mode = 1;
    script({"250 ok\r\n"});
    // In batch mode 0 does not mean a refusal: nothing is read, and the exit is not taken although
    // the flag asks for it.
    EXPECT_EQ(check_reply(frame_.get(), true, "RSET"), 0);
    bigvstring acc{};
    EXPECT_EQ(check_accumulate_reply(frame_.get(), true, &acc), 0);
    check_ignore(frame_.get(), "RSET", 4);
    EXPECT_TRUE(io_.read_types.empty());
}

TEST_F(ClientReplyTest, IgnoreSkipsOneReply) {
    // Both replies arrive in one piece. check_ignore has to stop after "250 b" and leave the 354
    // buffered, or the following check_reply would find no reply and return -1.
    script({"250-a\r\n250 b\r\n354 c\r\n"});
    check_ignore(frame_.get(), nullptr, 0);
    EXPECT_EQ(check_reply(frame_.get(), false, "DATA"), 1);
    script({});
    // check_ignore has no flag to return quietly, so a lost reply leaves through the exit. The
    // number is the length of the command name, 9 for MAIL FROM.
    EXPECT_TRUE(aborted([&] { check_ignore(frame_.get(), "MAIL FROM", 9); }));
    EXPECT_NE(text(reply().rp_line).find("; response to MAIL FROM command expected"), std::string::npos);
}

TEST_F(ClientReplyTest, TrySomethingIgnoresNoopAndSuccesses) {
    // 256 + 9 passes because its low byte is 9. 138 passes although it lies above 127, so a plain
    // test for values below 128 would not be enough.
    for (rp_replyval v : {9, 96, 127, 138, 256 + 9}) EXPECT_FALSE(aborted([&] { try_something(frame_.get(), v); }));
    EXPECT_TRUE(aborted([&] { try_something(frame_.get(), 201); }));
    EXPECT_EQ(frame_->errorcode, 201);
    EXPECT_FALSE(aborted([&] { try_smtp(frame_.get(), 9); }));
    mmc_wrply(ctx_->smtp_mmc_context, 136, "Error writing SMTP packet", 25, 0, 0);
    EXPECT_TRUE(aborted([&] { try_smtp(frame_.get(), 201); }));
    // try_smtp exits with the 136 already stored in the context's reply, not with the 201 it was
    // handed.
    EXPECT_EQ(frame_->errorcode, 136);
}

TEST_F(ClientReplyTest, ErrorExitWithConnectionRecordsHostAndCloses) {
    ch_->cache = cache_everything;
    bigvstring why{};
    const vstring host = vs("peer.test");
    smtpc_cache_lookup(ctx_, &host, &why, false); // makes the cache
    ctx_->smtp_open_connection = host;
    ctx_->smtp_actual_connection = vs("[192.0.2.7]");
    ctx_->smtp_transportinfo = vs("TCP|127.0.0.1|25|127.0.0.1|4711");
    ctx_->smtp_applicationinfo = vs("SMTP");
    // Emptied first, so that the reason found afterwards must have come from the exit.
    ctx_->smtp_disconnect_reason.length = 0;
    biginitstrings(&frame_->why, "server went away");
    frame_->errorcode = 224;
    EXPECT_TRUE(aborted([&] { general_error_exit(frame_.get()); }));
    EXPECT_EQ(io_.closes, 1);
    EXPECT_EQ(text(ctx_->smtp_disconnect_reason), "server went away");
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
    EXPECT_EQ(ctx_->smtp_transportinfo.length, 0);
    // The host is held now with the exit's status and reason.
    EXPECT_EQ(smtpc_cache_lookup(ctx_, &host, &why, false), SMTP_OK); // limit 1: tried again
    // The lookup's SMTP_OK does not reveal what was stored, so the test finds the host's slot
    // itself. The same index serves the name, status and reason tables.
    smtp_open_cache_type *cache = ctx_->smtp_open_cache;
    sy_tableindex slot = 0;
    ASSERT_EQ(sy_find(&host, cache->smtp_open_name_table, SMTP_OPEN_CACHE_SIZE, sy_oldsym, &slot, SMTP_OPEN_CACHE_SIZE),
              sy_success);
    EXPECT_EQ(cache->smtp_open_status_table[slot], 224);
    EXPECT_EQ(text(cache->smtp_open_why_table[slot]->val), "server went away");
}

TEST_F(ClientReplyTest, ErrorExitWritesTheCloseRecordWithTheReason) {
    const std::string log = dir_ + "/conn.log";
    setenv("ORVE_PRIMARY_LOG", log.c_str(), 1);
    // Closing the log files here makes the next record open the path just set; closing them again
    // after the exit completes the file before it is read.
    log_close_log_files();
    ctx_->smtp_log_connection = 2;
    ctx_->smtp_open_connection = vs("peer.test");
    ctx_->smtp_transportinfo = vs("TCP|127.0.0.1|4711|192.0.2.7|25");
    ctx_->smtp_applicationinfo = vs("SMTP");
    ctx_->smtp_disconnect_reason.length = 0;
    biginitstrings(&frame_->why, "smtp;421 4.3.2 going down");
    frame_->errorcode = 224;
    EXPECT_TRUE(aborted([&] { general_error_exit(frame_.get()); }));
    log_close_log_files();
    unsetenv("ORVE_PRIMARY_LOG");
    const std::string all = orve_test::read_file(log);
    // One record: the channel, outbound, X, the transport and application texts, the reason.
    ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
    const std::string want = "tcp_local    -" + std::string(12, ' ') +
                             "X TCP|127.0.0.1|4711|192.0.2.7|25 SMTP smtp;421 4.3.2 going down\n";
    // Without this check a shorter log would make the unsigned subtraction below wrap around, and
    // substr would throw.
    ASSERT_GE(all.size(), want.size());
    // Just the end of the record is compared, since other text may precede the channel name.
    EXPECT_EQ(all.substr(all.size() - want.size()), want) << all;
}

// An empty open connection still ends in the exit, but the close is skipped together with its side
// effects: no cache is created and the transport text stays as it was.
TEST_F(ClientReplyTest, ErrorExitWithoutConnectionClosesNothing) {
    ch_->cache = cache_everything;
    ctx_->smtp_open_connection.length = 0;
    ctx_->smtp_transportinfo = vs("TCP|x");
    EXPECT_TRUE(aborted([&] { general_error_exit(frame_.get()); }));
    EXPECT_EQ(io_.closes, 0);
    EXPECT_EQ(ctx_->smtp_open_cache, nullptr);
    EXPECT_EQ(text(ctx_->smtp_transportinfo), "TCP|x");
}

TEST_F(ClientReplyTest, CloseLogResetsTheSession) {
    ctx_->smtp_sd = 7;
    ctx_->smtp_open_connection = vs("peer.test");
    ctx_->smtp_actual_connection = vs("[192.0.2.7]");
    ctx_->smtp_external_user = vs("user");
    ctx_->smtp_tls_done = 1;
    ctx_->smtp_auth_done = 1;
    ctx_->smtp_open_successes = 3;
    ctx_->smtp_packet_size_limit = 1000;
    ctx_->smtp_max_local_packet_size = 4096;
    ctx_->smtp_quc_context->qu_log_misc.saslused = true;
    ctx_->smtp_quc_context->qu_log_misc.tlsused = true;
    smtp_close_log(frame_.get(), 'C');
    EXPECT_EQ(io_.closes, 1);
    EXPECT_EQ(ctx_->smtp_sd, -1);
    EXPECT_EQ(ctx_->smtp_open_connection.length, 0);
    EXPECT_EQ(ctx_->smtp_actual_connection.length, 0);
    EXPECT_EQ(ctx_->smtp_external_user.length, 0);
    EXPECT_EQ(ctx_->smtp_tls_done, 0);
    EXPECT_EQ(ctx_->smtp_auth_done, 0);
    EXPECT_EQ(ctx_->smtp_open_successes, 0);
    // The packet size falls back from the session's 4096 to the limit of 1000, so the next session
    // does not inherit it.
    EXPECT_EQ(ctx_->smtp_max_local_packet_size, 1000);
    EXPECT_EQ(ctx_->smtp_ehlo_options, nullptr);
    EXPECT_FALSE(ctx_->smtp_quc_context->qu_log_misc.saslused);
    EXPECT_FALSE(ctx_->smtp_quc_context->qu_log_misc.tlsused);
}

} // namespace
