// SMTP line output over the scripted transport: cutting, packets, flush types, the
// unbuffered continuation split and write failures.
#include "smtp_fixture.h"

#include "submit/context.h"
#include "support/orve_test.h"

namespace smtp_test {
namespace {

using WriteTest = SmtpTest;

// Sends lines through smtp_write and big_smtp_write into a scripted transport that records the
// bytes, flush flag and timeout of each send. The local packet size selects the mode: a positive
// size gathers lines with CR LF into packets, and zero sends text unbuffered without a line end.
// The tests share one packet buffer between calls, so text held back by one call is still there
// for the next, and clearing the recorded writes does not clear it. The last tests cover a failed
// send, with the reason it leaves in the context, and the protocol delay.
int32_t put(smtp_context *c, hugevstring *wb, const std::string &line, smtp_flush_type flush, int32_t *done) {
    vstring v = vs(line);
    return smtp_write(c, &v, flush, 0, wb, 7, orve_test::scripted_transport::write, done);
}

TEST_F(WriteTest, LongLineIsCutTo254AndCrLf) {
    int32_t done = 0;
    // Of the 300 characters 254 are kept, and CR LF brings the packet to 256 bytes.
    EXPECT_EQ(put(ctx_, &wb_, std::string(300, 'x'), status_flush, &done), 9);
    ASSERT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(io_.writes[0].bytes, std::string(254, 'x') + "\r\n");
    EXPECT_TRUE(io_.writes[0].flush);
    EXPECT_EQ(io_.writes[0].timeout, 7);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(wb_.length, 0);

    bigvstring big;
    big.length = 0;
    std::memset(big.body, 'y', 1024);
    // The length is both input and output: 1024 goes in, the text is cut to 1022 to leave room for
    // CR LF, and 1024 comes back because the line end is counted.
    big.length = 1024;
    EXPECT_EQ(big_smtp_write(ctx_, big.body, &big.length, regular_flush, 0, &wb_, 7,
                             orve_test::scripted_transport::write, &done),
              9);
    EXPECT_EQ(big.length, 1024) << "1022 and the line end";
    ASSERT_EQ(io_.writes.size(), 2u);
    EXPECT_EQ(io_.writes[1].bytes, std::string(1022, 'y') + "\r\n");
}

TEST_F(WriteTest, PacketsOfTheLocalPacketSize) {
    ctx_->smtp_max_local_packet_size = 10;
    int32_t done = 0;
    const std::string line(25, 'a');
    EXPECT_EQ(put(ctx_, &wb_, line, status_flush, &done), 9);
    // 25 characters and CR LF are 27 bytes, so packets of ten give 10, 10 and 7. Only the last
    // asks for a flush, since more of the same line follows the others.
    ASSERT_EQ(io_.writes.size(), 3u);
    EXPECT_EQ(io_.writes[0].bytes.size(), 10u);
    EXPECT_EQ(io_.writes[1].bytes.size(), 10u);
    EXPECT_EQ(io_.writes[2].bytes, std::string(5, 'a') + "\r\n");
    EXPECT_FALSE(io_.writes[0].flush);
    EXPECT_FALSE(io_.writes[1].flush);
    EXPECT_TRUE(io_.writes[2].flush);
    EXPECT_EQ(io_.written(), line + "\r\n");

    // command_no_flush: a line that fits stays in the packet; one that spilled goes whole.
    io_.writes.clear();
    // Four characters and CR LF take 6 of the 10 bytes, so nothing is sent yet.
    EXPECT_EQ(put(ctx_, &wb_, "RCPT", command_no_flush, &done), 9);
    EXPECT_TRUE(io_.writes.empty());
    EXPECT_EQ(wb_.length, 6);
    // This line is 21 bytes with its end. Together with the 6 waiting it overruns the packet, so
    // everything goes out, the tail included, although the flush type asks to hold back.
    EXPECT_EQ(put(ctx_, &wb_, "RCPT TO:<b@example>", command_no_flush, &done), 9);
    EXPECT_EQ(io_.written(), "RCPT\r\nRCPT TO:<b@example>\r\n");
    EXPECT_TRUE(io_.writes.back().flush);
    EXPECT_EQ(wb_.length, 0);

    // no_flush gathers, a flush sends the gathered lines in one packet.
    io_.writes.clear();
    ctx_->smtp_max_local_packet_size = 4096;
    // Two lines of 9 bytes each fit easily in 4096, so only the flush type decides when they are
    // sent.
    put(ctx_, &wb_, "250-one", no_flush, &done);
    put(ctx_, &wb_, "250 two", regular_flush, &done);
    ASSERT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(io_.writes[0].bytes, "250-one\r\n250 two\r\n");
}

TEST_F(WriteTest, UnbufferedModeSplitsCommandLinesAtTheContinuationPosition) {
    ctx_->smtp_max_local_packet_size = 0;
    ctx_->smtp_cont_position = 10;
    ctx_->smtp_cont_out_char = '-';
    int32_t done = 0;
    // Position 10 leaves room for nine characters and the '-' in each continued piece: 9, 9 and a
    // last piece of 7 without the mark make up the 25.
    EXPECT_EQ(put(ctx_, &wb_, std::string(25, 'c'), command_flush, &done), 9);
    ASSERT_EQ(io_.writes.size(), 3u);
    EXPECT_EQ(io_.writes[0].bytes, std::string(9, 'c') + "-");
    EXPECT_EQ(io_.writes[1].bytes, std::string(9, 'c') + "-");
    EXPECT_EQ(io_.writes[2].bytes, std::string(7, 'c'));
    // Replies are not split, and no line end is added: the transport supplies it.
    io_.writes.clear();
    EXPECT_EQ(put(ctx_, &wb_, std::string(25, 'r'), status_flush, &done), 9);
    ASSERT_EQ(io_.writes.size(), 1u);
    EXPECT_EQ(io_.writes[0].bytes, std::string(25, 'r'));
    EXPECT_TRUE(io_.writes[0].flush);
    // Without buffering the text is sent at once even for no_flush; the flush type only sets the
    // flag handed to the transport.
    put(ctx_, &wb_, "x", no_flush, &done);
    EXPECT_FALSE(io_.writes.back().flush);
}

TEST_F(WriteTest, FailedWriteSkipsTheRestAndNamesTheReason) {
    ctx_->smtp_max_local_packet_size = 10;
    // Send numbers start at zero, so the first of the three packets fails. The failed attempt is
    // recorded too, which is why one write is expected and not none.
    io_.fail_write_at = 0;
    int32_t done = 0;
    EXPECT_EQ(put(ctx_, &wb_, std::string(25, 'f'), status_flush, &done), 201);
    EXPECT_EQ(io_.writes.size(), 1u) << "later sends are skipped";
    EXPECT_EQ(done, 1);
    EXPECT_EQ(wb_.length, 0) << "the bookkeeping completes";
    // The failure is reported in three places: the return value, the reply kept in the mmc
    // context, and the disconnect reason.
    rp_bufstruct r;
    mmc_rrply(ctx_->smtp_mmc_context, &r);
    EXPECT_EQ(r.rp_val, 201);
    EXPECT_EQ(text(r.rp_line), "Error writing SMTP packet");
    EXPECT_EQ(text(ctx_->smtp_disconnect_reason), "Error writing SMTP packet");
    // A reason already given stays.
    initstrings(&ctx_->smtp_disconnect_reason, "421 going away");
    EXPECT_EQ(put(ctx_, &wb_, "x", status_flush, &done), 201);
    EXPECT_EQ(text(ctx_->smtp_disconnect_reason), "421 going away");
}

TEST_F(WriteTest, NegativeProtocolDelayWaitsBeforeEachSend) {
    orve_test::install_fast_sleep();
    // The total is shared by the whole process, so sleeps counted by earlier tests must be cleared
    // first.
    orve_test::fast_sleep_total = 0;
    ctx_->smtp_mmc_context->mm_protocol_delay = -3;
    ctx_->smtp_max_local_packet_size = 10;
    int32_t done = 0;
    // 25 characters and CR LF need three packets of at most ten bytes, so a delay of 3 is slept
    // three times.
    put(ctx_, &wb_, std::string(25, 'd'), status_flush, &done);
    EXPECT_EQ(orve_test::fast_sleep_total.load(), 9) << "three sends, three hundredths each";
}

} // namespace
} // namespace smtp_test
