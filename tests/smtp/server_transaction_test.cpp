// The mail transaction of the server engine over the scripted transport: MAIL and its
// parameters, RCPT and its limits, DATA into real queue files (read back by the Python reader),
// the over-long line policy, LMTP replies, and the refusals that must not queue anything.
#include "server_fixture.h"

#include "log/logentry.h"
#include "log/logfile.h"
#include "log/records.h"

#include "core/fatal.h"
#include "smtp/server_frame.h"
#include "submit/queuefile.h"

#include <gtest/gtest.h>
#include <openssl/md4.h>

#include <orve/orve_fatal.h>
#include <orve/qova_err.h>

#include <fstream>
#include <iterator>
#include <new>
#include <regex>

namespace smtp_test {
namespace {

const std::string EHLO_REPLY_END = "250 SIZE 0";

// The replies after the EHLO list (which ends with the SIZE line).
std::vector<std::string> after_ehlo(const std::vector<std::string> &r) {
    for (size_t k = 0; k < r.size(); ++k)
        if (r[k].rfind("250 SIZE", 0) == 0) return {r.begin() + static_cast<long>(k) + 1, r.end()};
    return r;
}

TEST_F(TransactionTest, OneMessageBecomesOneQueueFile) {
    EXPECT_EQ(run({"EHLO client.example\r\n", "MAIL FROM:<joe@local.example> SIZE=100 BODY=8BITMIME\r\n",
                   "RCPT TO:<a@x.test> NOTIFY=NEVER\r\n", "RCPT TO:<<b@x.test>>\r\n", "DATA\r\n",
                   "Subject: hello\r\n\r\nfirst line\r\n..dotted line\r\n.\r\n", "QUIT\r\n"}),
              SMTP_OK);
    const std::vector<std::string> expect = {"250 2.5.0 Address and options OK.",
                                             "250 2.1.5 a@x.test and options OK.",
                                             "250 2.1.5 b@x.test OK.",
                                             "354 Enter mail, end with a single \".\".",
                                             "250 2.5.0 Ok.",
                                             "221 2.3.0 Bye received. Goodbye."};
    EXPECT_EQ(after_ehlo(replies()), expect);
    const auto f = files();
    ASSERT_EQ(f.size(), 1u);
    const std::string back = read_back(f[0]);
    EXPECT_NE(back.find("rcpt a@x.test 320\n"), std::string::npos) << back;
    EXPECT_NE(back.find("rcpt b@x.test 20\n"), std::string::npos) << back;
    EXPECT_NE(back.find("header Subject: hello\n"), std::string::npos) << back;
    EXPECT_NE(back.find("body first line\nbody .dotted line\n"), std::string::npos) << back;
    EXPECT_TRUE(markers().empty());
}


TEST_F(TransactionTest, MailArgumentsAndParameters) {
    mm_master_table->block_size = 1000;
    mm_master_table->global_blocklimit = 5;
    struct row {
        std::string command;
        const char *reply;
    };
    const std::vector<row> rows = {
        {"MAIL FROM:<>", "250 2.5.0 Address Ok."},
        {"MAIL FROM: <joe@local.example> SIZE = 1000", "250 2.5.0 Address and options OK."},
        {"MAIL FROM:joe@local.example", "250 2.5.0 Address Ok."},
        {"MAIL FROM:", "501 5.5.4 No MAIL FROM argument found."},
        {"MAIL FROM:<" + std::string(300, 'a') + ">", "501 5.5.4 MAIL FROM argument is too long."},
        {"MAILFROM:<a@x.test>", "501 5.5.4 No space after MAIL in command."},
        {"MAIL", "501 5.5.4 No argument in MAIL FROM command."},
        {"MAIL TO:<a@x.test>", "501 5.5.4 No FROM: in MAIL/SAML/SEND/SOML."},
        {"MAIL FROM:<> SIZEX=10", "250 2.5.0 Address and options OK."},
        {"MAIL FROM:<> BODY=8BITMIMEX", "250 2.5.0 Address and options OK."},
        {"MAIL FROM:<> BODY=BINARYMIME", "555 5.5.4 Unrecognized BODY parameter value \"BINARYMIME\"."},
        {"MAIL FROM:<> BODY", "555 5.5.4 Mandatory BODY parameter is missing."},
        {"MAIL FROM:<> BODY=7BIT BODY=7BIT", "501 5.5.4 BODY parameter cannot appear twice."},
        {"MAIL FROM:<> SIZE=5000", "250 2.5.0 Address and options OK."},
        {"MAIL FROM:<> SIZE=6000", "552 5.2.3 Message exceeds local size limit."},
        {"MAIL FROM:<> SIZE=12x", "555 5.5.4 Unrecognized SIZE parameter value 12x."},
        {"MAIL FROM:<> SIZE=-1", "501 5.5.4 Negative SIZE is illegal."},
        {"MAIL FROM:<> SIZE=1 SIZE=1", "501 5.5.4 SIZE parameter cannot appear twice."},
        {"MAIL FROM:<> ENVID=a+2Bb", "250 2.5.0 Address and options OK."},
        {"MAIL FROM:<> ENVID=a+2", "501 5.5.4 Invalid envelope id parameter value \"a+2\"."},
        {"MAIL FROM:<> ENVID=x ENVID=y", "501 5.5.4 Envelope id cannot appear twice."},
        {"MAIL FROM:<> ENVID=", "555 5.5.4 Mandatory ENVID parameter value missing."},
        {"MAIL FROM:<> RET=HDRS", "250 2.5.0 Address and options OK."},
        {"MAIL FROM:<> RET=ALL", "501 5.5.4 Invalid return of content value ALL"},
        {"MAIL FROM:<> RET=FULL RET=FULL", "501 5.5.4 Return of content specified twice."},
        {"MAIL FROM:<> AUTH=<> AUTH=<>", "501 5.5.4 AUTH parameter cannot appear twice."},
        {"MAIL FROM:<> AUTH=a+zz", "501 5.5.4 Invalid authorization parameter value \"a+zz\"."},
        {"MAIL FROM:<> SOLICIT=org.example:x", "250 2.5.0 Address and options OK."},
        {"MAIL FROM:<> SOLICIT=1bad", "501 5.5.4 SOLICIT parameter value has invalid syntax: 1bad"},
        {"MAIL FROM:<> FROB=1", "555 5.5.4 Unknown MAIL FROM parameter FROB."},
        {"MAIL FROM:<> " + std::string(300, 'N') + "=1", "501 5.5.4 MAIL FROM parameter name is too long."},
        {"MAIL FROM:<> SIZE=" + std::string(300, '1'), "501 5.5.4 Parameter value is too long."},
        {"SEND FROM:<>", "550 5.7.2 SEND/SAML/SOML commands have been disabled."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.command);
        run({"EHLO c\r\n", r.command + "\r\n"});
        const auto got = after_ehlo(replies());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], r.reply);
    }
}

TEST_F(TransactionTest, MailStateAndSessionLimits) {
    // A second MAIL in the transaction.
    run({"EHLO c\r\n", "MAIL FROM:<>\r\n", "MAIL FROM:<>\r\n"});
    EXPECT_EQ(after_ehlo(replies()).back(), "503 5.5.0 MAIL/SAML/SEND/SOML already issued.");
    // The N-th MAIL of a session meets ALLOW_TRANSACTIONS_PER_SESSION N.
    ctx_->smtp_integer_option_value_table[ALLOW_TRANSACTIONS_PER_SESSION] = 2;
    run({"EHLO c\r\n", "MAIL FROM:<>\r\n", "RSET\r\n", "MAIL FROM:<>\r\n"});
    EXPECT_EQ(after_ehlo(replies()),
              (std::vector<std::string>{"250 2.5.0 Address Ok.", "250 2.5.0 Ok.", "452 4.5.3 No more transactions allowed."}));
    // Moved to RCPT, the N-th transaction passes and the one after it is refused there.
    ctx_->smtp_integer_option_value_table[TRANSACTION_LIMIT_RCPT_TO] = 1;
    ctx_->smtp_integer_option_value_table[ALLOW_TRANSACTIONS_PER_SESSION] = 1;
    run({"EHLO c\r\n", "MAIL FROM:<>\r\n", "RCPT TO:<a@x.test>\r\n", "RSET\r\n", "MAIL FROM:<>\r\n",
         "RCPT TO:<a@x.test>\r\n"});
    EXPECT_EQ(after_ehlo(replies()),
              (std::vector<std::string>{"250 2.5.0 Address Ok.", "250 2.1.5 a@x.test OK.", "250 2.5.0 Ok.",
                                        "250 2.5.0 Address Ok.", "452 4.5.3 No more transactions allowed."}));
    ctx_->smtp_integer_option_value_table[TRANSACTION_LIMIT_RCPT_TO] = 0;
    ctx_->smtp_integer_option_value_table[ALLOW_TRANSACTIONS_PER_SESSION] = SMTP_NO_LIMIT;
    // The session's transaction limit disconnects.
    channel_->disconnecttransactionlimit = 1;
    EXPECT_EQ(run({"EHLO c\r\n", "MAIL FROM:<>\r\n", "RSET\r\n", "MAIL FROM:<>\r\n", "NOOP\r\n"}),
              SMTP_DISCONNECT_LIMIT);
    EXPECT_EQ(after_ehlo(replies()).back(), "450 4.7.0 Session transaction limit reached; disconnecting");
}

TEST_F(TransactionTest, MailWithoutHeloStartsTheSession) {
    run({"MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<a@x.test>\r\n"});
    EXPECT_EQ(replies(), (std::vector<std::string>{
                             "250-2.5.0 No HELO/EHLO seen; continuing anyway, localhost [127.0.0.1].",
                             "250 2.5.0 Address Ok.", "250 2.1.5 a@x.test OK."}));
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_protocol), "SMTP");
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_system), "localhost (localhost [127.0.0.1])");
}

// An esmtp-value has no quoting of its own: a backslash in it is one of its characters, so an
// xtext ENVID and an RFC 6533 utf-8 ORCPT arrive with every backslash (and nothing after one
// ends the value early).
TEST_F(TransactionTest, ParameterValuesKeepTheirBackslashes) {
    run({"EHLO c\r\n", "MAIL FROM:<> ENVID=a\\b\\+2Bc\r\n",
         "RCPT TO:<a@x.test> ORCPT=utf-8;caf\\x{E9}@x.test NOTIFY=FAILURE\r\n", "DATA\r\n",
         "Subject: s\r\n\r\nbody\r\n.\r\n"});
    EXPECT_EQ(after_ehlo(replies()),
              (std::vector<std::string>{"250 2.5.0 Address and options OK.", "250 2.1.5 a@x.test and options OK.",
                                        "354 Enter mail, end with a single \".\".", "250 2.5.0 Ok."}));
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_original_envelope_id), "a\\b\\+c");
    const std::vector<std::string> queued = files();
    ASSERT_EQ(queued.size(), 1u);
    const std::string file = orve_test::read_file(queued[0]);
    EXPECT_NE(file.find("\r\nj;utf-8\r\nf;caf\\x{E9}@x.test\r\n"), std::string::npos) << file;
}

TEST_F(TransactionTest, AuthParameterOfAnUnauthenticatedClientIsEmptied) {
    run({"EHLO c\r\n", "MAIL FROM:<joe@local.example> AUTH=boss+40local.example\r\n"});
    EXPECT_EQ(after_ehlo(replies()).back(), "250 2.5.0 Address and options OK.");
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_auth), "<>");
}

TEST_F(TransactionTest, BlockSizeBelowOneCountsBytes) {
    mm_master_table->block_size = 0;
    mm_master_table->global_blocklimit = 10;
    run({"EHLO c\r\n", "MAIL FROM:<> SIZE=10\r\n", "RSET\r\n", "MAIL FROM:<> SIZE=11\r\n"});
    const auto r = after_ehlo(replies());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "250 2.5.0 Address and options OK.");
    EXPECT_EQ(r[2], "552 5.2.3 Message exceeds local size limit.");
}

TEST_F(TransactionTest, RcptNotifyAndParameters) {
    struct row {
        std::string command;
        const char *reply;
    };
    const std::vector<row> rows = {
        {"RCPT TO:<a@x.test> NOTIFY=SUCCESS,NEVER", "501 5.5.4 NOTIFY=NEVER cannot be combined."},
        {"RCPT TO:<a@x.test> NOTIFY=NEVER,SUCCESS", "250 2.1.5 a@x.test and options OK."},
        {"RCPT TO:<a@x.test> NOTIFY=SUCCESS,,FAILURE", "250 2.1.5 a@x.test and options OK."},
        {"RCPT TO:<a@x.test> NOTIFY=", "501 5.5.4 NOTIFY= must have an argument."},
        {"RCPT TO:<a@x.test> NOTIFY=DELAY,DELAY", "501 5.5.4 NOTIFY=DELAY cannot appear twice."},
        {"RCPT TO:<a@x.test> NOTIFY=SOMETIMES", "501 5.5.4 Unrecognized NOTIFY argument keyword SOMETIMES."},
        {"RCPT TO:<a@x.test> ORCPT=rfc822;a+40x.test", "250 2.1.5 a@x.test and options OK."},
        {"RCPT TO:<a@x.test> ORCPT=", "555 5.5.4 Mandatory ORCPT parameter value missing."},
        {"RCPT TO:<a@x.test> ORCPT=rfc822;a+4 ", "501 5.5.4 Invalid original recipient address rfc822;a+4\"."},
        {"RCPT TO:<a@x.test> ORCPT=x ORCPT=y", "501 5.5.4 Original recipient cannot appear twice."},
        {"RCPT TO:<a@x.test> XDFLG=12", "250 2.1.5 a@x.test and options OK."},
        {"RCPT TO:<a@x.test> XAFLG=a XAFLG=b", "501 5.5.4 XAFLG cannot appear twice."},
        {"RCPT TO:<a@x.test> WHAT=1", "555 5.5.4 Unknown RCPT TO parameter \"WHAT\"."},
        {"RCPT TO:", "501 5.5.4 No RCPT TO argument found."},
        {"RCPT", "501 5.5.4 No argument in RCPT TO command."},
        {"RCPTTO:<a@x.test>", "501 5.5.2 No space after RCPT in command."},
        {"RCPT FROM:<a@x.test>", "501 5.5.2 RCPT not followed by TO: clause."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.command);
        run({"EHLO c\r\n", "MAIL FROM:<>\r\n", r.command + "\r\n"});
        const auto got = after_ehlo(replies());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], r.reply);
    }
    run({"RCPT TO:<a@x.test>\r\n", "EHLO c\r\n", "RCPT TO:<a@x.test>\r\n", "DATA\r\n"});
    const auto r = replies();
    EXPECT_EQ(r.front(), "503 5.5.0 No HELO/EHLO command has been given.");
    EXPECT_EQ(r[r.size() - 2], "503 5.5.0 No MAIL FROM command has been issued.");
    EXPECT_EQ(r.back(), "503 5.5.0 No MAIL FROM command has been issued.");
}

TEST_F(TransactionTest, RecipientLimitKeepsTheFirst128) {
    std::vector<std::string> packets = {"EHLO c\r\n", "MAIL FROM:<joe@local.example>\r\n"};
    std::string burst;
    for (int k = 0; k < 130; ++k) burst += "RCPT TO:<r" + std::to_string(k) + "@x.test>\r\n";
    packets.push_back(burst);
    packets.push_back("DATA\r\n");
    packets.push_back("Subject: many\r\n\r\nbody\r\n.\r\n");
    run(packets);
    const auto r = after_ehlo(replies());
    ASSERT_EQ(r.size(), 1u + 130u + 2u);
    EXPECT_EQ(r[128], "250 2.1.5 r127@x.test OK.");
    EXPECT_EQ(r[129], "452 4.5.3 Too many recipients specified.");
    EXPECT_EQ(r[130], "452 4.5.3 Too many recipients specified.");
    EXPECT_EQ(r.back(), "250 2.5.0 Ok.");
    // An SMTP channel holds at most 99 addresses per file: the 128 are split over two copies.
    EXPECT_EQ(count(read_back_all(files()), "rcpt "), 128u);
}

TEST_F(TransactionTest, NegativeRejectLimitDisconnectsAtItsValue) {
    channel_->disconnectrejectlimit = -3;
    // Addresses that do not parse are refused one by one.
    EXPECT_EQ(run({"EHLO c\r\n", "MAIL FROM:<>\r\n", "RCPT TO:<@>\r\n", "RCPT TO:<@@>\r\n", "RCPT TO:<a@x.test>\r\n",
                   "RCPT TO:<(>\r\n", "RCPT TO:<a@x.test>\r\n"}),
              SMTP_DISCONNECT_LIMIT);
    const auto r = after_ehlo(replies());
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1].substr(0, 4), "553 ") << r[1];
    EXPECT_EQ(r[3], "250 2.1.5 a@x.test OK.");
    EXPECT_EQ(r[4], "450 4.7.0 Session bad recipient limit reached; disconnecting");
    EXPECT_EQ(ctx_->smtp_session_rejection_count, 3);
    // A positive limit lets the RCPT be answered and the next MAIL disconnects.
    channel_->disconnectrejectlimit = 1;
    EXPECT_EQ(run({"EHLO c\r\n", "MAIL FROM:<>\r\n", "RCPT TO:<@>\r\n", "RSET\r\n", "MAIL FROM:<>\r\n"}),
              SMTP_DISCONNECT_LIMIT);
    EXPECT_EQ(replies().back(), "450 4.7.0 Session bad recipient limit reached; disconnecting");
}

// A message from joe to the recipients, as separate packets, without QUIT.
std::vector<std::string> message(const std::vector<std::string> &rcpts, const std::string &text) {
    std::vector<std::string> p = {"EHLO c\r\n", "MAIL FROM:<joe@local.example>\r\n"};
    for (const auto &r : rcpts) p.push_back("RCPT TO:<" + r + ">\r\n");
    p.push_back("DATA\r\n");
    p.push_back(text);
    return p;
}

TEST_F(TransactionTest, OverlongLinesByTheChannelsWrapSetting) {
    const std::string long_line = std::string(1500, 'w') + "\r\n";
    const std::string text = "Subject: long\r\n\r\nshort\r\n" + long_line + ".\r\n";
    channel_->smtp_wrap = -1;
    run(message({"a@x.test"}, text));
    EXPECT_EQ(replies().back(), "550 5.6.0 Lines longer than SMTP allows encountered; message rejected");
    EXPECT_TRUE(files().empty());
    channel_->smtp_wrap = 0;
    run(message({"a@x.test"}, text));
    EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    std::string back = read_back(f[0]);
    EXPECT_NE(back.find("header Yav-Tesk-System-SMTP-Warning: Lines longer than SMTP allows found and truncated.\n"),
              std::string::npos)
        << back;
    EXPECT_NE(back.find("body " + std::string(998, 'w') + "\n"), std::string::npos);
    clear_queue();
    channel_->smtp_wrap = 1;
    run(message({"a@x.test"}, "Subject: long\r\n\r\n" + std::string(700, 'a') + " " + std::string(700, 'b') + "\r\n.\r\n"));
    EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
    f = files();
    ASSERT_EQ(f.size(), 1u);
    back = read_back(f[0]);
    EXPECT_NE(back.find("Lines longer than SMTP allows found and wrapped."), std::string::npos) << back;
    EXPECT_NE(back.find(std::string(700, 'b')), std::string::npos) << "no byte is lost by wrapping";
}

// A wrapped data line never ends the header: the rest of a 1,100-character token joins its
// field, the field after it stays a header field. And on a channel that refuses unnegotiated
// 8-bit text, a header of 7-bit bytes whose first body line (no empty line before it) carries
// 8-bit bytes sent with BODY=8BITMIME is taken: the bytes mark the body, not the header.
TEST_F(TransactionTest, WrappedFieldsAndTheFirstBodyLineStayWhereTheyBelong) {
    channel_->smtp_wrap = 1;
    const std::string token(1100, 't');
    run(message({"a@x.test"}, "X-Token: " + token + "\r\nSubject: after\r\n\r\nbody\r\n.\r\n"));
    EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    std::string back = read_back(f[0]);
    EXPECT_NE(back.find("\nheader Subject: after\n"), std::string::npos) << back;
    EXPECT_NE(back.find("\nheader X-Token:"), std::string::npos) << back;
    EXPECT_EQ(count(back, "\nbody "), 1u) << "a field became body text: " << back;
    EXPECT_NE(back.find("\nbody body\n"), std::string::npos) << back;
    // The token's field, its continuation lines joined and the blanks of the folds removed.
    std::string value;
    for (size_t at = back.find("\nheader X-Token:"); at != std::string::npos;) {
        const size_t start = at + 8, end = back.find('\n', start);
        value += back.substr(start, end - start);
        at = back.compare(end, 9, "\nheader  ") == 0 || back.compare(end, 9, "\nheader\t") == 0 ? end : std::string::npos;
    }
    value.erase(std::remove(value.begin(), value.end(), ' '), value.end());
    EXPECT_EQ(value, "X-Token:" + token) << back;
    clear_queue();

    channel_->eightbit = eight_strict;
    std::vector<std::string> p = message({"a@x.test"}, "Subject: marks\r\nGr\xc3\xbc\xc3\x9f" "e\r\n.\r\n");
    p[1] = "MAIL FROM:<joe@local.example> BODY=8BITMIME\r\n";
    run(p);
    EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(TransactionTest, LmtpAnswersOncePerRecipient) {
    channel_->smtp = 5;
    std::vector<std::string> p = message({"a@x.test", "b@x.test", "c@x.test"}, "Subject: l\r\n\r\nx\r\n.\r\n");
    p[0] = "LHLO c\r\n";
    run(p);
    const auto r = replies();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(r.end() - 3, r.end()), std::vector<std::string>(3, "250 2.5.0 Ok."));
    EXPECT_EQ(r[r.size() - 4], "354 Enter mail, end with a single \".\".");
    // The three replies leave together, in one packet.
    EXPECT_EQ(count(io_.writes.back().bytes, "250 2.5.0 Ok.\r\n"), 3u);
}

TEST_F(TransactionTest, TextBehindARefusedDataIsReadAsCommands) {
    run({"EHLO c\r\n", "MAIL FROM:<>\r\n", "RCPT TO:<@>\r\n", "DATA\r\nSubject: x\r\n\r\nMAIL FROM:<evil@x.test>\r\n.\r\n"});
    const auto r = after_ehlo(replies());
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[2], "554 5.5.0 No recipients have been specified.");
    EXPECT_EQ(r[3], "500 5.5.1 Unknown command \"Subject: x\" specified");
    EXPECT_EQ(r[5], "503 5.5.0 MAIL/SAML/SEND/SOML already issued.");
    EXPECT_TRUE(files().empty());
}

TEST_F(TransactionTest, BareLineFeedDotsDoNotEndTheText) {
    // On the default crorlf line mode a bare LF ends a line, but only CR LF "." CR LF ends
    // the text: the smuggled commands stay text.
    channel_->smtp = 4;
    run({"EHLO c\r\n", "MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<a@x.test>\r\n", "DATA\r\n",
         "Subject: s\r\n\r\ntext\n.\nMAIL FROM:<evil@x.test>\nRCPT TO:<b@x.test>\nDATA\nmore\r\n.\r\n", "QUIT\r\n"});
    const auto r = after_ehlo(replies());
    EXPECT_EQ(r, (std::vector<std::string>{"250 2.5.0 Address Ok.", "250 2.1.5 a@x.test OK.",
                                           "354 Enter mail, end with a single \".\".", "250 2.5.0 Ok.",
                                           "221 2.3.0 Bye received. Goodbye."}));
    const auto f = files();
    ASSERT_EQ(f.size(), 1u);
    const std::string back = read_back(f[0]);
    EXPECT_NE(back.find("body text\nbody .\nbody MAIL FROM:<evil@x.test>\nbody RCPT TO:<b@x.test>\nbody DATA\nbody more\n"),
              std::string::npos)
        << back;
    EXPECT_EQ(back.find("rcpt b@x.test"), std::string::npos);
}

TEST_F(TransactionTest, PipelinedDotAndQuit) {
    run({"EHLO c\r\n", "MAIL FROM:<joe@local.example>\r\nRCPT TO:<a@x.test>\r\nDATA\r\n",
         "Subject: p\r\n\r\nx\r\n.\r\nQUIT\r\n"});
    // MAIL and RCPT replies are held and leave with the 354; the 250 (file written) leaves
    // before QUIT is even looked at.
    ASSERT_GE(io_.writes.size(), 5u);
    const auto &w = io_.writes;
    EXPECT_EQ(w[w.size() - 3].bytes,
              "250 2.5.0 Address Ok.\r\n250 2.1.5 a@x.test OK.\r\n354 Enter mail, end with a single \".\".\r\n");
    EXPECT_EQ(w[w.size() - 2].bytes, "250 2.5.0 Ok.\r\n");
    EXPECT_EQ(w.back().bytes, "221 2.3.0 Bye received. Goodbye.\r\n");
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(TransactionTest, BodyOverTheBlockLimitIsRefusedWithoutAFile) {
    mm_master_table->block_size = 1024;
    mm_master_table->global_blocklimit = 2;
    std::string body;
    for (int k = 0; k < 60; ++k) body += std::string(70, 'z') + "\r\n";
    run(message({"a@x.test"}, "Subject: big\r\n\r\n" + body + ".\r\n"));
    const std::string last = replies().back();
    EXPECT_EQ(last.rfind("552 5.3.4 ", 0), 0u) << last;
    EXPECT_TRUE(files().empty());
}

// Fake clock for the quick-session limit.
time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

// The marker's name: MD4 (OpenSSL's, the oracle) over the MAIL line, the later command lines and
// the text lines as read (dot-stuffing removed), each with CR LF, in upper-case hexadecimal.
std::string marker_name(const std::string &transaction) {
    unsigned char d[MD4_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD4(reinterpret_cast<const unsigned char *>(transaction.data()), transaction.size(), d);
#pragma GCC diagnostic pop
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : d) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out + ".data-failed";
}

TEST_F(TransactionTest, PriorAbortedTransferIsUsedOnce) {
    const auto packets = message({"a@x.test"}, "Subject: once\r\n\r\nline\r\n..dotted\r\n.\r\n");
    // The reply to the final dot cannot be written: greeting, EHLO, MAIL, RCPT, 354, then 250.
    io_ = {};
    on_read_ = nullptr;
    {
        io_.add_all(packets);
        io_.fail_write_at = 5;
        vstring t = vs("TCP|127.0.0.1|25|127.0.0.1|4000"), a{};
        EXPECT_EQ(smtpc_enqueue(&ctx_, io_.scontext(), &channel_, false, true, true, false, name_check,
                                orve_test::scripted_transport::read, orve_test::scripted_transport::write, &t, &a),
                  201);
        ASSERT_EQ(io_.writes.size(), 6u);
        EXPECT_EQ(io_.writes[5].bytes, "250 2.5.0 Ok.\r\n");
    }
    ASSERT_EQ(files().size(), 1u) << "the message itself was queued";
    auto m = markers();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], marker_name("MAIL FROM:<joe@local.example>\r\nRCPT TO:<a@x.test>\r\nDATA\r\n"
                                "Subject: once\r\n\r\nline\r\n.dotted\r\n"));
    // The identical retry: acknowledged, not queued again, marker gone.
    run(packets);
    EXPECT_EQ(replies().back(), "250 2.5.0 Prior aborted transfer used");
    EXPECT_EQ(files().size(), 1u);
    EXPECT_TRUE(markers().empty());
    // Again a lost reply, then a retry that differs in one byte of the text: queued anew.
    io_ = {};
    io_.add_all(packets);
    io_.fail_write_at = 5;
    vstring t = vs("TCP|127.0.0.1|25|127.0.0.1|4000"), a{};
    smtpc_enqueue(&ctx_, io_.scontext(), &channel_, false, true, true, false, name_check,
                  orve_test::scripted_transport::read, orve_test::scripted_transport::write, &t, &a);
    ASSERT_EQ(files().size(), 2u);
    ASSERT_EQ(markers().size(), 1u);
    run(message({"a@x.test"}, "Subject: once\r\n\r\nLine\r\n..dotted\r\n.\r\n"));
    EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
    EXPECT_EQ(files().size(), 3u);
    EXPECT_EQ(markers().size(), 1u) << "the other transaction's marker stays";
}

TEST_F(TransactionTest, ConnectionLostAfterTheReplyLeavesAMarkerOnlyAfterTheQuickLimit) {
    smtp_set_clock(fake_clock, 0);
    for (const int lasted : {30, 31}) {
        SCOPED_TRACE(lasted);
        clear_queue();
        fake_now = 1000000;
        on_read_ = [this, lasted] {
            if (io_.input.empty()) fake_now += lasted;
        };
        run(message({"a@x.test"}, "Subject: quick\r\n\r\nline\r\n.\r\n"));
        EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
        EXPECT_EQ(files().size(), 1u);
        EXPECT_EQ(markers().size(), lasted > 30 ? 1u : 0u);
    }
    on_read_ = nullptr;
}

TEST_F(TransactionTest, DataRefusalsKeepTheState) {
    run({"EHLO c\r\n", "DATA\r\n", "MAIL FROM:<>\r\n", "DATA x\r\n", "RCPT TO:<a@x.test>\r\n"});
    EXPECT_EQ(after_ehlo(replies()),
              (std::vector<std::string>{"503 5.5.0 No MAIL FROM command has been issued.", "250 2.5.0 Address Ok.",
                                        "501 5.5.4 DATA does not accept parameters", "250 2.1.5 a@x.test OK."}));
    ctx_->smtp_integer_option_value_table[REJECT_RECIPIENTS_PER_TRANSACTION] = 2;
    run({"EHLO c\r\n", "MAIL FROM:<>\r\n", "RCPT TO:<a@x.test>\r\n", "RCPT TO:<@>\r\n", "DATA\r\n", "MAIL FROM:<>\r\n"});
    const auto r = after_ehlo(replies());
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[3], "452 4.5.3 Transaction blocked; too many recipients specified.");
    EXPECT_EQ(r[4], "250 2.5.0 Address Ok.") << "the transaction was ended";
}

struct captured_entry {
    char action;
    std::string diag;
};
std::vector<captured_entry> captured;

bool capture_entries(log_entry_type **entries, vstringl **estrings, he_line_buffer **, int32_t, int32_t, vstring *,
                     const vstring *, const vstring *, const vstring *, const vstring *, log_misc *, bool) {
    for (log_entry_type *e = *entries; e != nullptr; e = e->next) {
        const segstring &d = e->diag;
        captured.push_back({e->action, d.link != nullptr && d.length > 0
                                           ? std::string(d.link->val.body + d.base, static_cast<size_t>(d.length))
                                           : std::string()});
    }
    log_dispose_entries(entries, estrings);
    return true;
}

class TransactionLogTest : public TransactionTest {
  protected:
    void SetUp() override {
        TransactionTest::SetUp();
        captured.clear();
        static const log_routines capture{capture_entries, nullptr, nullptr};
        log_set_routines(&capture);
    }
    void TearDown() override {
        static const log_routines real{log_write_entries, log_close_log_files, log_debug_control_real};
        log_set_routines(&real);
        TransactionTest::TearDown();
    }
    size_t tmp_files() const {
        size_t n = 0;
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(queue_, ec))
            if (e.path().extension() == ".TMP") ++n;
        return n;
    }
};

TEST_F(TransactionLogTest, SilentOrGoneInDataAfterOneAcknowledgedMessage) {
    channel_->logging = 1;
    for (const int32_t failure : {SMTP_TIMEOUT, SMTP_FAILURE}) {
        SCOPED_TRACE(failure);
        clear_queue();
        captured.clear();
        auto p = message({"a@x.test"}, "Subject: first\r\n\r\none\r\n.\r\n");
        for (const char *more : {"MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<b@x.test>\r\n", "DATA\r\n",
                                 "Subject: second\r\n\r\nhalf a mess"})
            p.emplace_back(more);
        io_ = {};
        io_.add_all(p);
        io_.add("", failure);
        EXPECT_EQ(run_prepared(), failure);
        const auto f = files();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_NE(read_back(f[0]).find("body one\n"), std::string::npos);
        EXPECT_EQ(tmp_files(), 0u);
        EXPECT_TRUE(markers().empty());
        bool v_entry = false;
        for (const auto &e : captured) v_entry |= e.action == 'V';
        EXPECT_TRUE(v_entry);
        // The next session on the same context is clean.
        run(message({"c@x.test"}, "Subject: third\r\n\r\nthree\r\n.\r\n"));
        EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
        EXPECT_EQ(files().size(), 2u);
    }
}

TEST_F(TransactionLogTest, RefusedMailLeavesOneRecord) {
    channel_->logging = 1;
    run({"EHLO c\r\n", "MAIL FROM:<> FROB=1\r\n", "MAIL FROM:<>\r\n", "RCPT TO:<@>\r\n", "RSET\r\n"});
    // RCPT leaves its record pending until the next flush: the session end.
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].action, 'B');
    EXPECT_EQ(captured[0].diag, "555 5.5.4 Unknown MAIL FROM parameter FROB.");
    EXPECT_EQ(captured[1].action, 'J');
}

TEST_F(TransactionTest, StarttlsRefusalsInOrder) {
    struct row {
        const char *name;
        int32_t sd, tls_context, tls_done, sasl_done;
        uint8_t tls;
        std::vector<std::string> before;
        const char *reply;
    };
    const std::vector<row> rows = {
        {"no socket", -1, 0, 0, 0, 4, {"EHLO c\r\n"}, "533 5.7.1 STARTTLS command is not enabled."},
        {"not offered", 7, 0, 0, 0, 0, {"EHLO c\r\n"}, "533 5.7.1 STARTTLS command is not enabled."},
        {"no library", 7, 1, 0, 0, 4, {"EHLO c\r\n"}, "454 4.7.1 TLS library initialization failure."},
        {"in use", 7, 0, 1, 0, 4, {"EHLO c\r\n"}, "503 5.7.0 TLS already in use."},
        {"disabled", 7, 0, -1, 0, 4, {"EHLO c\r\n"}, "503 5.7.0 TLS has been disabled."},
        {"after AUTH", 7, 0, 0, 1, 4, {"EHLO c\r\n"}, "503 5.7.0 AUTH command already issued."},
        {"in a transaction", 7, 0, 0, 0, 4, {"EHLO c\r\n", "MAIL FROM:<>\r\n"},
         "503 5.7.1 Mail transaction already in progress."},
        {"before EHLO", 7, 0, 0, 0, 4, {}, "503 5.7.1 Must do EHLO/HELO before STARTTLS."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        channel_->tls = r.tls;
        ctx_->smtp_sd = r.sd;
        ctx_->smtp_tls_context = r.tls_context;
        std::vector<std::string> p = r.before;
        p.push_back("STARTTLS\r\n");
        // The session start clears these; the handler sees what the commands before it left.
        on_read_ = [this, &r] {
            if (io_.input.size() == 1) {
                ctx_->smtp_tls_done = r.tls_done;
                ctx_->smtp_sasl_server_done = r.sasl_done;
            }
        };
        run(p);
        EXPECT_EQ(replies().back(), r.reply);
    }
    on_read_ = nullptr;
    ctx_->smtp_sd = -1;
    ctx_->smtp_tls_context = -1;
}

// The handshake after "220 2.5.0 Go ahead" fails on a socket that runs no TLS: the session
// ends there as a normal end does (result 9, nothing more read); a 220 that cannot be written
// ends it with the write's failure instead.
TEST_F(TransactionTest, StarttlsEndsWithTheStatusOfWhatHappened) {
    struct row {
        const char *name;
        bool reply_lost;
        int32_t result;
    };
    channel_->tls = 4;
    ctx_->smtp_sd = 7;
    ctx_->smtp_tls_context = 0;
    for (const row r : {row{"handshake fails", false, SMTP_OK}, row{"220 not written", true, 201}}) {
        SCOPED_TRACE(r.name);
        on_read_ = [this, &r] {
            if (r.reply_lost && io_.input.size() == 2) io_.fail_write_at = static_cast<int>(io_.writes.size());
        };
        EXPECT_EQ(run({"EHLO c\r\n", "STARTTLS\r\n", "NOOP\r\n"}), r.result);
        EXPECT_EQ(replies().back(), "220 2.5.0 Go ahead with TLS negotiation.");
        EXPECT_EQ(io_.input.size(), 1u) << "nothing is read after the STARTTLS";
    }
    on_read_ = nullptr;
    ctx_->smtp_sd = -1;
    ctx_->smtp_tls_context = -1;
}

std::string raw_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two submissions of the same message differ only in their time tag, their boundary marker
// and this hop's Received field (its id and time).
std::string same_submission(const std::string &file) {
    static const std::regex time_tag("^t;[0-9]+\r\n"), boundary("Boundary_\\(ID_[^)]*\\)"),
        received("Received:[^\r]*\r\n([ \t][^\r]*\r\n)*");
    return std::regex_replace(
        std::regex_replace(std::regex_replace(file, time_tag, "t;TIME\r\n"), boundary, "BOUNDARY"), received,
        "Received: RECEIVED\r\n");
}

TEST_F(TransactionTest, DirectBodyChunksWriteTheSameFileAsTheLineWriter) {
    // A header that leaves nothing to generate, and a body of many chunks: short, empty,
    // dotted, 8-bit and longest lines.
    std::string text = "From: joe@local.example\r\nTo: a@x.test\r\nSubject: same\r\n"
                       "Date: Sun, 27 Dec 2026 10:00:00 +0000\r\nMessage-ID: <same@local.example>\r\n\r\n";
    for (int k = 0; k < 400; ++k) {
        text += "line " + std::to_string(k) + "\r\n\r\n..dot\r\n" + std::string(k % 7 == 0 ? 998 : 40, 'a' + k % 26) +
                "\r\n\xe9t\xe9\r\n";
    }
    text += ".\r\n";
    struct row {
        const char *name;
        int32_t max_internal_blocks;
    };
    const int32_t saved = mm_master_table->max_internal_blocks;
    for (const row r : {row{"in memory", 100000}, row{"spilled half way", 20}}) {
        SCOPED_TRACE(r.name);
        mm_master_table->max_internal_blocks = r.max_internal_blocks;
        std::string files_bytes[2];
        for (const bool direct : {true, false}) {
            clear_queue();
            smtp_server::smtp_data_direct = direct;
            run(message({"a@x.test", "b@x.test"}, text));
            smtp_server::smtp_data_direct = true;
            EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
            const auto f = files();
            ASSERT_EQ(f.size(), 1u);
            files_bytes[direct ? 0 : 1] = same_submission(raw_file(f[0]));
        }
        EXPECT_GT(files_bytes[0].size(), 60000u);
        EXPECT_NE(files_bytes[0].find("BOUNDARY"), std::string::npos);
        EXPECT_TRUE(files_bytes[0] == files_bytes[1]) << "the files differ";

    }
    mm_master_table->max_internal_blocks = saved;
}

TEST_F(TransactionTest, RcptVerdictsOfTheSubmissionLayer) {
    // 197 (address syntax) answers 553, 216 (unknown host) 550, each with the verdict's
    // enhanced code.
    run({"EHLO c\r\n", "MAIL FROM:<>\r\n", "RCPT TO:<@>\r\n", "RCPT TO:<a@nowhere.invalid>\r\n"});
    const auto r = after_ehlo(replies());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].rfind("553 5.1.3 ", 0), 0u) << r[1];
    EXPECT_EQ(r[2].rfind("550 5.1.2 unknown host or domain", 0), 0u) << r[2];
    EXPECT_EQ(ctx_->smtp_session_rejection_count, 2);
}

// An 8-bit recipient is never queued under another address: routed to an SMTP channel it is
// refused at RCPT as an 8-bit address (553 5.1.3, the text naming it as it came); routed to a
// channel that is not SMTP (the same channel with its SMTP mode off) it is queued with its
// bytes as they came. It is never accepted and starred into another mailbox.
TEST_F(TransactionTest, EightBitRecipientIsRefusedOrKeptNeverStarred) {
    for (const int32_t mode : {1, 0}) {
        SCOPED_TRACE(mode);
        clear_queue();
        channel_->smtp = mode;
        EXPECT_EQ(run({"EHLO client.example\r\n", "MAIL FROM:<joe@local.example>\r\n",
                       "RCPT TO:<caf\xc3\xa9@x.test>\r\n", "RCPT TO:<a@x.test>\r\n", "DATA\r\n",
                       "Subject: 8-bit\r\n\r\ntext\r\n.\r\n", "QUIT\r\n"}),
                  SMTP_OK);
        const auto r = after_ehlo(replies());
        ASSERT_EQ(r.size(), 6u) << io_.written();
        EXPECT_EQ(r[1], mode == 1 ? "553 5.1.3 syntax error; address cannot contain 8bit characters: caf\xc3\xa9@x.test"
                                  : "250 2.1.5 caf\xc3\xa9@x.test OK.");
        EXPECT_EQ(r[2], "250 2.1.5 a@x.test OK.");
        EXPECT_EQ(r[4], "250 2.5.0 Ok.");
        const auto f = files();
        ASSERT_EQ(f.size(), 1u);
        const std::string back = read_back(f[0]);
        EXPECT_EQ(count(back, "rcpt "), mode == 1 ? 1u : 2u) << back;
        EXPECT_NE(back.find("rcpt a@x.test "), std::string::npos) << back;
        // The queue file holds the address's own bytes (the reader shows them as Latin-1).
        const std::string bytes = orve_test::read_file(f[0]);
        EXPECT_EQ(bytes.find("caf\xc3\xa9@x.test") != std::string::npos, mode == 0) << back;
        EXPECT_EQ(bytes.find("caf*"), std::string::npos) << back;
    }
}

// The access mapping's verdicts at RCPT: a temporary refusal (136) answers 452, a refusal 550,
// and 530 where the channel would let the client authenticate first (217); each with the
// mapping's enhanced code and text, and the session goes on.
TEST_F(TransactionTest, RcptVerdictsOfTheAccessMapping) {
    smtpc_end(&ctx_);
    mm_end(MM_QUIET_END);
    file("mappings", "SEND_ACCESS\n"
                     "  *|*|*|later@x.test  $N$X4.7.1|Try$ again$ later\n"
                     "  *|*|*|bad@x.test  $N$X5.7.1|Relaying$ denied\n");
    ASSERT_LT(mm_init() & 0xff, 128);
    channel_ = mm_lookup_channel(chan("tcp_local").c_str());
    ASSERT_NE(channel_, nullptr);
    saved_channel_ = *channel_;
    saved_master_ = *mm_master_table;
    smtpc_init(&ctx_, chan("tcp_local").c_str(), 0);
    initstrings(&ctx_->smtp_banner_host, "mx.test");

    run({"EHLO c\r\n", "MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<later@x.test>\r\n",
         "RCPT TO:<bad@x.test>\r\n", "RCPT TO:<good@x.test>\r\n"});
    auto r = after_ehlo(replies());
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].rfind("452 4.7.1 Try again later", 0), 0u) << r[1];
    EXPECT_EQ(r[2].rfind("550 5.7.1 Relaying denied", 0), 0u) << r[2];
    EXPECT_EQ(r[3], "250 2.1.5 good@x.test OK.");
    EXPECT_EQ(ctx_->smtp_session_rejection_count, 2);

    // A channel that offers AUTH, with a channel to switch to after it: the refusal says so.
    channel_->sasl = MM_SASL_SERVER_MAY;
    std::string to = chan("tcp_local");
    std::memcpy(channel_->saslchannel, to.data(), sizeof channel_->saslchannel);
    smtpc_end(&ctx_);
    smtpc_init(&ctx_, chan("tcp_local").c_str(), 0);
    initstrings(&ctx_->smtp_banner_host, "mx.test");
    run({"EHLO c\r\n", "MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<bad@x.test>\r\n"});
    r = after_ehlo(replies());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].rfind("530 5.7.1 Relaying denied", 0), 0u) << r[1];
}

// No recipient check of the submission layer ends in "user not local" (its error kinds give
// 136, 138, 195, 197, 210, 216, 217 and 218), so the 551 of that value is shown on the verdict's
// code alone; the session test above shows the values a mapping gives, through the session.
TEST(RcptVerdictCode, EachVerdictValueGetsItsReplyCode) {
    struct row {
        rp_replyval value;
        bool may_authenticate;
        const char *code;
    };
    const row rows[] = {
        {136, false, "452"}, {197, false, "553"}, {221, false, "551"}, {221, true, "551"},
        {217, false, "550"}, {217, true, "530"},  {216, true, "550"},  {218, false, "550"},
        {220, false, "550"}, {201, true, "550"},  {0x100 | 221, false, "551"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_STREQ(smtp_server::rcpt_refusal_code(r.value, r.may_authenticate), r.code);
    }
}

// The delay tables raise the session's protocol delay when MAIL starts a transaction and at
// every 16th RCPT that reaches its TO: clause, refused or not; from then on the line reader
// waits that many hundredths before each read. The sleep is the tests' fast one: the waits are
// counted, not slept.
TEST_F(TransactionTest, ProtocolDelayGrowsWithTheSession) {
    orve_test::install_fast_sleep();
    ctx_->smtp_transaction_delay_threshhold[0] = 2;
    ctx_->smtp_transaction_delay_amount[0] = 1;
    ctx_->smtp_recipient_delay_threshhold[0] = 16;
    ctx_->smtp_recipient_delay_amount[0] = 5;
    ctx_->smtp_size_delay_threshhold[0] = 100;
    ctx_->smtp_size_delay_amount[0] = 10;

    std::vector<std::string> packets = {"EHLO c\r\n", "MAIL FROM:<joe@local.example>\r\n"};
    for (int k = 1; k <= 15; ++k) packets.push_back("RCPT TO:<a" + std::to_string(k) + "@x.test>\r\n");
    packets.push_back("RCPT TO:<a16@x.test> FROB=1\r\n"); // refused, and still the 16th
    packets.push_back("RSET\r\n");
    packets.push_back("MAIL FROM:<joe@local.example>\r\n");
    packets.push_back("RCPT TO:<b@x.test>\r\n");
    packets.push_back("DATA\r\n");
    packets.push_back("Subject: d\r\n\r\n" + std::string(120, 'b') + "\r\n.\r\n");
    packets.push_back("MAIL FROM:<joe@local.example>\r\n");
    packets.push_back("NOOP\r\n");

    std::vector<long> before_read;
    on_read_ = [&] { before_read.push_back(orve_test::fast_sleep_total.load()); };
    orve_test::fast_sleep_total = 0;
    run(packets);
    const auto r = after_ehlo(replies());
    ASSERT_GE(r.size(), 17u);
    EXPECT_EQ(r[16], "555 5.5.4 Unknown RCPT TO parameter \"FROB\".");

    // The wait before each read: none up to the 16th RCPT; 5 after it; 1 more once the second
    // transaction starts; 10 more once the session's text passed 100 bytes, at the third MAIL.
    std::vector<long> waits;
    for (size_t k = 0; k < before_read.size(); ++k) waits.push_back(before_read[k] - (k ? before_read[k - 1] : 0));
    std::vector<long> expect(18, 0);
    for (long w : {5, 5, 6, 6, 6, 6, 16, 16}) expect.push_back(w); // RSET .. the read after NOOP
    EXPECT_EQ(waits, expect);
    EXPECT_EQ(ctx_->smtp_mmc_context->mm_protocol_delay, 16);

    // A smaller sum never lowers the delay.
    ctx_->smtp_mmc_context->mm_protocol_delay = 40;
    smtp_server::smtpc_set_delays(ctx_, false);
    EXPECT_EQ(ctx_->smtp_mmc_context->mm_protocol_delay, 40);
}

TEST_F(TransactionTest, EhloInsideATransactionAbandonsIt) {
    run({"EHLO c\r\n", "MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<a@x.test>\r\n", "EHLO c\r\n",
         "MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<b@x.test>\r\n", "DATA\r\n", "Subject: b\r\n\r\nb\r\n.\r\n"});
    EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
    const auto f = files();
    ASSERT_EQ(f.size(), 1u);
    const std::string back = read_back(f[0]);
    EXPECT_EQ(count(back, "rcpt "), 1u) << back;
    EXPECT_NE(back.find("rcpt b@x.test"), std::string::npos) << back;
}

int last_fatal = 0;
void record_fatal(int code, const char *, void *) { last_fatal = code; }
ssize_t write_out_of_memory(int, const void *, size_t) { throw std::bad_alloc(); }

// A session cut while a message is open, after RCPT or in the middle of DATA, by a lost
// client, a time-out, a disconnect limit or exhausted memory (in the text and in the
// completion, with the queue file open): nothing half stays in the queue, no recipient is
// logged as queued, the message is released (its abandonment logged but on the fatal end),
// and the context queues the next message with its own recipients only.
TEST_F(TransactionLogTest, CutSessionsLeaveNoHalfMessage) {
    struct row {
        const char *name;
        std::vector<std::string> packets;
        int32_t last_status; // of a final empty packet; 0: none (the input runs out)
        enum { none, text_read, queue_write } failure;
        int32_t result;
    };
    const std::vector<std::string> after_rcpt = {"EHLO c\r\n", "MAIL FROM:<joe@local.example>\r\n",
                                                 "RCPT TO:<a@x.test>\r\n"};
    const auto mid_data = message({"a@x.test"}, "Subject: half\r\n\r\nhalf a mess");
    const auto whole = message({"a@x.test"}, "Subject: whole\r\n\r\nall of it\r\n.\r\n");
    auto with = [](std::vector<std::string> p, const char *more) {
        p.push_back(more);
        return p;
    };
    const std::vector<row> rows = {
        {"lost after RCPT", after_rcpt, 0, row::none, SMTP_OK},
        {"time-out after RCPT", after_rcpt, SMTP_TIMEOUT, row::none, SMTP_OK},
        {"recipient limit after RCPT", with(after_rcpt, "RCPT TO:<@>\r\n"), 0, row::none, SMTP_DISCONNECT_LIMIT},
        {"lost in DATA", mid_data, SMTP_FAILURE, row::none, SMTP_FAILURE},
        {"time-out in DATA", mid_data, SMTP_TIMEOUT, row::none, SMTP_TIMEOUT},
        {"memory in DATA", mid_data, 0, row::text_read, ORVE__FATERRLIB},
        {"memory in the completion", whole, 0, row::queue_write, ORVE__FATERRLIB},
    };
    channel_->logging = 1;
    orve_set_fatal_handler(record_fatal, nullptr);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        clear_queue();
        captured.clear();
        channel_->disconnectrejectlimit = std::string(r.name).find("limit") != std::string::npos ? -1 : 1000;
        io_ = {};
        io_.add_all(r.packets);
        if (r.last_status != 0) io_.add("", r.last_status);
        if (r.failure == row::text_read)
            io_.on_read = [this] {
                if (io_.input.empty()) throw std::bad_alloc();
            };
        mm_queue_io failing = *mm_default_queue_io();
        failing.write = write_out_of_memory;
        if (r.failure == row::queue_write) mm_set_queue_io(&failing);
        last_fatal = 0;
        const int32_t rc = run_prepared();
        mm_set_queue_io(nullptr);
        EXPECT_EQ(rc, r.result);
        EXPECT_EQ(last_fatal, r.failure == row::none ? 0 : orve::fatal_no_memory);
        EXPECT_TRUE(files().empty()) << files().front();
        EXPECT_EQ(tmp_files(), 0u);
        const mm_context *m = ctx_->smtp_mmc_context;
        EXPECT_EQ(m->mm_fd, -1) << "no queue file left open";
        bool held = m->mm_wadr_deferred != nullptr;
        for (int32_t k = 0; k <= m->mm_channel_addresses_count; ++k) held |= m->mm_channel_addresses[k] != nullptr;
        EXPECT_FALSE(held) << "the recipients were released";
        bool abandon_logged = false;
        for (const auto &e : captured) {
            EXPECT_NE(e.action, 'E') << "a recipient logged as queued";
            abandon_logged |= e.action == 'V';
        }
        // A fatal end drops the message without records: making them may be what failed.
        EXPECT_EQ(abandon_logged, r.failure == row::none);

        channel_->disconnectrejectlimit = 1000;
        captured.clear();
        run(message({"c@x.test"}, "Subject: next\r\n\r\nnext\r\n.\r\n"));
        EXPECT_EQ(replies().back(), "250 2.5.0 Ok.");
        const auto f = files();
        ASSERT_EQ(f.size(), 1u);
        const std::string back = read_back(f[0]);
        EXPECT_EQ(count(back, "rcpt "), 1u) << back;
        EXPECT_NE(back.find("rcpt c@x.test"), std::string::npos) << back;
        EXPECT_NE(back.find("header Subject: next"), std::string::npos) << back;
    }
    orve_set_fatal_handler(nullptr, nullptr);
}

} // namespace
} // namespace smtp_test
