// SMTP line input over the scripted transport: line ends of the channel modes across
// packets, the pipelining hint, dot-unstuffing and the strict end of the text, over-long
// lines, 8-bit data and the read failures.
#include "smtp_fixture.h"

#include "submit/context.h"
#include "submit/msgtext.h"

namespace smtp_test {
namespace {

constexpr const char *END = "<END>";

class ReadTest : public SmtpTest {
  protected:
    // Reads `lines` lines (or until a failure or the end of the text) and gives them, the end
    // of the text as END; statuses in *statuses.
    std::vector<std::string> run(const std::vector<std::string> &packets, bool big, read_type what, int lines,
                                 std::vector<int32_t> *statuses = nullptr) {
        io_.add_all(packets);
        std::vector<std::string> out;
        for (int i = 0; i < lines; ++i) {
            int32_t st;
            if (big) {
                bigvstring l;
                st = read_big(&l, what);
                if (!smtp_failed(st)) out.push_back(l.length < 0 ? END : text(l));
            } else {
                vstring l;
                st = read_small(&l, what);
                if (!smtp_failed(st)) out.push_back(text(l));
            }
            if (statuses) statuses->push_back(st);
            if (smtp_failed(st) || (!out.empty() && out.back() == END)) break;
        }
        return out;
    }
    using lines = std::vector<std::string>;
};

TEST_F(ReadTest, LineEndsOfTheChannelModes) {
    struct row {
        const char *name;
        int32_t mode;
        std::vector<std::string> packets;
        read_type what;
        bool big;
        lines expected;
        std::vector<int32_t> statuses;
    } rows[] = {
        {"CR LF split across packets, CR LF only", smtp_crlf, {"HELO a\r", "\nNOOP\r\n"}, command_data, false,
         {"HELO a", "NOOP"}, {32, 9}},
        {"CR LF split across packets, either end", smtp_crorlf, {"HELO a\r", "\nNOOP\r\n"}, command_data, false,
         {"HELO a", "NOOP"}, {9, 9}},
        {"bare LF and CR dropped", smtp_crlf, {"ab\ncd\ref\r\n"}, command_data, false, {"abcdef"}, {9}},
        {"bare LF and CR end lines", smtp_crorlf, {"ab\ncd\ref\r\n"}, command_data, true, {"ab", "cd", "ef"},
         {9, 9, 9}},
        {"CR CR LF is one end of a reply", smtp_crorlf, {"250-ok\r\r\n250 two\r\n"}, status_data, false,
         {"250-ok", "250 two"}, {9, 9}},
        {"CR CR LF in a command is two", smtp_crorlf, {"NOOP\r\r\nQUIT\r\n"}, command_data, false,
         {"NOOP", "", "QUIT"}, {32, 32, 9}},
        {"a second full command is buffered", smtp_crlf, {"MAIL FROM:<a>\r\nRCPT TO:<b>\r\n"}, command_data, false,
         {"MAIL FROM:<a>", "RCPT TO:<b>"}, {32, 9}},
        {"half a second command is not", smtp_crlf, {"MAIL FROM:<a>\r\nRCPT", " TO:<b>\r\n"}, command_data,
         false, {"MAIL FROM:<a>", "RCPT TO:<b>"}, {9, 9}},
        {"NUL bytes are dropped", smtp_crlf, {std::string("NO\0OP\r\n", 7)}, command_data, false, {"NOOP"}, {9}},
        {"dot-stuffing", smtp_crlf, {"..\r\n.x\r\nplain\r\n.\r\n"}, dotstuffed_data, true,
         {".", "x", "plain", END}, {9, 9, 9, 9}},
        {"a read routine's 32 is passed on", smtp_crlf, {"a\r\nb\r\n"}, command_data, true, {"a", "b"}, {9, 9}},
    };
    for (const auto &r : rows) {
        io_ = {};
        ctx_->smtp_scontext = io_.scontext();
        rb_.length = 0;
        index_ = 1;
        ctx_->smtp_waste_lf = 0;
        ctx_->smtp_line_start = smtp_text_start;
        smtp_set_line_ends(ctx_, r.mode);
        std::vector<int32_t> st;
        EXPECT_EQ(run(r.packets, r.big, r.what, static_cast<int>(r.expected.size()), &st), r.expected) << r.name;
        EXPECT_EQ(st, r.statuses) << r.name;
        for (read_type t : io_.read_types) EXPECT_EQ(t, r.what == dotstuffed_data ? regular_data : r.what) << r.name;
    }
}

TEST_F(ReadTest, OnlyAStrictDotLineEndsTheText) {
    // The five bare-line-end "ends" never end the text: what follows them stays message text.
    const char *fakes[] = {"\n.\n", "\r\n.\n", "\n.\r\n", "\r.\r", "\r\n.\r\r\n"};
    for (int32_t mode : {smtp_crorlf, smtp_crlf, smtp_lf, smtp_cr}) {
        for (const char *fake : fakes) {
            io_ = {};
            ctx_->smtp_scontext = io_.scontext();
            rb_.length = 0;
            index_ = 1;
            ctx_->smtp_waste_lf = 0;
            ctx_->smtp_line_start = smtp_text_start;
            smtp_set_line_ends(ctx_, mode);
            const std::string body = std::string("Subject: x\r\n\r\nhello") + fake + "MAIL FROM:<evil@example>\r\n";
            const lines got = run({body + "\r\n.\r\n"}, true, dotstuffed_data, 20);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), END) << mode << " " << testing::PrintToString(std::string(fake));
            EXPECT_EQ(std::count(got.begin(), got.end(), END), 1) << testing::PrintToString(got);
            bool smuggled_is_text = false;
            for (const auto &l : got)
                if (l.find("MAIL FROM:<evil@example>") != std::string::npos) smuggled_is_text = true;
            EXPECT_TRUE(smuggled_is_text) << mode << testing::PrintToString(got);
            if (mode == smtp_crorlf) {
                EXPECT_NE(std::find(got.begin(), got.end(), "."), got.end())
                    << testing::PrintToString(std::string(fake)) << testing::PrintToString(got);
            }
        }
    }
}

TEST_F(ReadTest, EndOfTextAcrossPackets) {
    smtp_set_line_ends(ctx_, smtp_crorlf);
    EXPECT_EQ(run({"a\r", "\n.\r", "\n"}, true, dotstuffed_data, 5), (lines{"a", END}));
    io_ = {};
    ctx_->smtp_scontext = io_.scontext();
    EXPECT_EQ(run({"b\r\n.\r", "QUIT\r\n", ".\r\n"}, true, dotstuffed_data, 5), (lines{"b", ".", "QUIT", END}));
    // The first line of a text may be the end (an empty message), after any command line end.
    io_ = {};
    ctx_->smtp_scontext = io_.scontext();
    EXPECT_EQ(run({"DATA\n", ".\r\n"}, true, command_data, 1), (lines{"DATA"}));
    EXPECT_EQ(run({}, true, dotstuffed_data, 1), (lines{END}));
}

TEST_F(ReadTest, LongLinesAreWrappedOrCut) {
    const std::string line = std::string(990, 'a') + "    " + std::string(206, 'b');
    ctx_->smtp_channel = mm_lookup_channel(chan("tcp_wrap").c_str());
    ASSERT_NE(ctx_->smtp_channel, nullptr);
    ASSERT_GE(ctx_->smtp_channel->smtp_wrap, 1);
    EXPECT_EQ(run({line + "\r\n.\r\n"}, true, dotstuffed_data, 3),
              (lines{std::string(990, 'a'), "    " + std::string(206, 'b'), END}));
    EXPECT_EQ(ctx_->smtp_buffer_overflow, -1);

    // A wrapped rest that goes on with a dot keeps it: it is not the start of a line.
    io_ = {};
    ctx_->smtp_scontext = io_.scontext();
    rb_.length = 0;
    index_ = 1;
    EXPECT_EQ(run({std::string(995, 'c') + " xdd", ".e\r\n.\r\n"}, true, dotstuffed_data, 3),
              (lines{std::string(995, 'c'), " xdd.e", END}));

    // A channel that asks to cut (truncatesmtp) keeps 998 characters and drops the rest.
    io_ = {};
    ctx_->smtp_scontext = io_.scontext();
    rb_.length = 0;
    index_ = 1;
    ctx_->smtp_buffer_overflow = 0;
    ctx_->smtp_channel = mm_lookup_channel(chan("tcp_local").c_str());
    ASSERT_GE(ctx_->smtp_channel->smtp_wrap, 1) << "a channel without a keyword wraps";
    ctx_->smtp_channel->smtp_wrap = 0;
    EXPECT_EQ(run({line + "\r\nnext\r\n.\r\n"}, true, dotstuffed_data, 3), (lines{line.substr(0, 998), "next", END}));
    EXPECT_EQ(ctx_->smtp_buffer_overflow, 1);

    // A command line over 998 characters is cut and marked too; smtp_read keeps 256.
    io_ = {};
    ctx_->smtp_scontext = io_.scontext();
    ctx_->smtp_buffer_overflow = 0;
    EXPECT_EQ(run({"MAIL FROM:<" + std::string(1200, 'm') + ">\r\n"}, true, command_data, 1)[0].size(), 998u);
    EXPECT_EQ(ctx_->smtp_buffer_overflow, 1);
    EXPECT_EQ(run({std::string(300, 'v') + "\r\n"}, false, command_data, 1), (lines{std::string(256, 'v')}));
}

TEST_F(ReadTest, EightBitAndLeadingDotFlagsOfData) {
    mm_context *m = ctx_->smtp_mmc_context;
    m->mm_8bit = false;
    m->mm_delivery_flags = MM_DELIVERY_FLAG_DOT;
    EXPECT_EQ(run({"caf\xe9\r\n"}, true, command_data, 1), (lines{"caf\xe9"}));
    EXPECT_FALSE(m->mm_8bit) << "commands do not mark the message";
    EXPECT_EQ(run({"plain\r\ncaf\xe9\r\n..dot\r\n.\r\n"}, true, dotstuffed_data, 5),
              (lines{"plain", "caf\xe9", ".dot", END}));
    EXPECT_TRUE(m->mm_8bit);
    EXPECT_EQ(m->mm_delivery_flags & MM_DELIVERY_FLAG_DOT, 0);
}

// The 8-bit and escape marks of data lines: a whole line in the buffer, a line in pieces, and
// an over-long line, where bytes cut off a wrapped line belong to the next read and count only
// once that read ends its line, and bytes dropped from a cut line were still received.
TEST_F(ReadTest, EightBitMarkOfOverLongDataLines) {
    const std::string head(999, 'a');
    struct row {
        const char *channel;
        std::vector<std::string> input;
        lines expected;
        bool eight, esc;
    } rows[] = {
        // The peer goes away inside the wrapped rest: nothing 8-bit was taken.
        {"tcp_wrap", {head + "b\xe9"}, {std::string(998, 'a')}, false, false},
        {"tcp_wrap", {head + "b\xe9\r\n.\r\n"}, {std::string(998, 'a'), "ab\xe9", END}, true, false},
        {"tcp_wrap", {head + "b\r\n.\r\n"}, {std::string(998, 'a'), "ab", END}, false, false},
        {"tcp_cut", {head + "\xe9\r\n.\r\n"}, {std::string(998, 'a'), END}, true, false},
        {"tcp_wrap", {head + "b\x1b"}, {std::string(998, 'a')}, false, false},
        {"tcp_wrap", {head + "b\x1b\r\n.\r\n"}, {std::string(998, 'a'), "ab\x1b", END}, false, true},
        {"tcp_wrap", {std::string(20, 'a') + "\x1b" + std::string(980, 'a') + "\r\n.\r\n"},
         {std::string(20, 'a') + "\x1b" + std::string(977, 'a'), "aaa", END}, false, true},
        {"tcp_cut", {head + "\x1b\r\n.\r\n"}, {std::string(998, 'a'), END}, false, true},
        // Lines of ordinary length, whole in the buffer (after 16 and 40 bytes, past the
        // scanner's vectors) and in pieces.
        {"tcp_wrap", {"plain\r\n" + std::string(16, 'x') + "\x1b$B\r\n.\r\n"},
         {"plain", std::string(16, 'x') + "\x1b$B", END}, false, true},
        {"tcp_wrap", {std::string(40, 'x') + "\x1b(B tail\r\n.\r\n"}, {std::string(40, 'x') + "\x1b(B tail", END}, false, true},
        {"tcp_wrap", {"pie", "ce \x1b", "$B\r\n.\r\n"}, {"piece \x1b$B", END}, false, true},
        {"tcp_wrap", {"no escape at all, but a tab\there\r\n.\r\n"}, {"no escape at all, but a tab\there", END}, false, false},
    };
    for (const auto &r : rows) {
        io_ = {};
        ctx_->smtp_scontext = io_.scontext();
        rb_.length = 0;
        index_ = 1;
        ctx_->smtp_wrap_data.length = 0;
        // tcp_cut: tcp_local as truncatesmtp sets it.
        const bool cut = std::string(r.channel) == "tcp_cut";
        ctx_->smtp_channel = mm_lookup_channel(chan(cut ? "tcp_local" : r.channel).c_str());
        ASSERT_NE(ctx_->smtp_channel, nullptr);
        if (cut) ctx_->smtp_channel->smtp_wrap = 0;
        ctx_->smtp_mmc_context->mm_8bit = ctx_->smtp_mmc_context->mm_esc = false;
        const std::string trace = testing::PrintToString(r.input);
        EXPECT_EQ(run(r.input, true, dotstuffed_data, static_cast<int>(r.expected.size()) + 1), r.expected)
            << r.channel << " " << trace;
        EXPECT_EQ(ctx_->smtp_mmc_context->mm_8bit, r.eight) << r.channel << " " << trace;
        EXPECT_EQ(ctx_->smtp_mmc_context->mm_esc, r.esc) << r.channel << " " << trace;
    }
}

TEST_F(ReadTest, ReadFailures) {
    struct row {
        int32_t status;
        read_type what;
        const char *reason;
        bool reply_written;
    } rows[] = {
        {137, command_data, "Timeout after 10 minutes trying to read SMTP packet", true},
        {137, status_data, "Timeout after 10 minutes trying to read SMTP packet", false},
        {201, command_data, "Error reading SMTP packet", false},
        {136, dotstuffed_data, "Error reading SMTP packet", false},
    };
    for (const auto &r : rows) {
        io_ = {};
        ctx_->smtp_scontext = io_.scontext();
        io_.add("", r.status);
        vstring line;
        bigvstring big;
        const int32_t st = r.what == dotstuffed_data ? read_big(&big, r.what) : read_small(&line, r.what);
        EXPECT_EQ(st, r.status);
        rp_bufstruct reply;
        mmc_rrply(ctx_->smtp_mmc_context, &reply);
        EXPECT_EQ(reply.rp_val, r.status);
        EXPECT_EQ(text(reply.rp_line), r.reason);
        EXPECT_EQ(reply.os_val1, 0);
        EXPECT_EQ(text(ctx_->smtp_disconnect_reason), r.reason);
        EXPECT_EQ(io_.written(), r.reply_written ? "421 4.4.2 Timeout while waiting for command.\r\n" : "")
            << r.status << " " << r.what;
    }
}

time_t fake_now = 0;
time_t fake_clock() {
    return fake_now;
}

TEST_F(ReadTest, TricklingPeerTimesOutInAll) {
    smtp_set_clock(fake_clock, 60);
    io_.on_read = [] { fake_now += 240; };
    // A command line of one byte every four minutes: after 12 minutes of a 10-minute wait.
    io_.add_all({"H", "E", "L", "O", "\r\n"});
    vstring line;
    EXPECT_EQ(read_small(&line, command_data, 10), 137);
    EXPECT_EQ(io_.read_types.size(), 3u);
    EXPECT_EQ(io_.written(), "421 4.4.2 Timeout while waiting for command.\r\n");
    // Data lines have their own per-line time-out and are not limited in all.
    io_ = {};
    ctx_->smtp_scontext = io_.scontext();
    io_.on_read = [] { fake_now += 240; };
    rb_.length = 0;
    index_ = 1;
    io_.add_all({"d", "a", "t", "a", "\r\n"});
    bigvstring big;
    EXPECT_EQ(read_big(&big, dotstuffed_data, 10), 9);
    EXPECT_EQ(text(big), "data");
}

TEST_F(ReadTest, PacketSizeLimitOfTheRefills) {
    ctx_->smtp_packet_size_limit = 0;
    EXPECT_EQ(run({"NOOP\r\n"}, false, command_data, 1), (lines{"NOOP"}));
    EXPECT_EQ(io_.read_rooms, (std::vector<int32_t>{4096}));
    io_ = {};
    ctx_->smtp_scontext = io_.scontext();
    ctx_->smtp_packet_size_limit = 3;
    EXPECT_EQ(run({"NOOP\r\n"}, false, command_data, 1), (lines{"NOOP"}));
    EXPECT_EQ(io_.read_rooms, (std::vector<int32_t>{3, 3}));
}

TEST_F(ReadTest, UnbufferedReadsOneLinePerCall) {
    ctx_->smtp_max_local_packet_size = 0;
    ctx_->smtp_cont_position = 5;
    ctx_->smtp_cont_in_charset.add('-');
    // A command line continued with '-' at the continuation position is joined.
    EXPECT_EQ(run({"MAIL-", "FROM-", ":<a>"}, false, command_data, 1), (lines{"MAILFROM:<a>"}));
    EXPECT_EQ(run({".", "..x", "a\r\x1b"}, true, dotstuffed_data, 3), (lines{END}));
    EXPECT_EQ(run({"..x", "a\r\x1b"}, true, dotstuffed_data, 2), (lines{".x", "a\x1b"}));
    EXPECT_TRUE(ctx_->smtp_mmc_context->mm_esc);
}

} // namespace
} // namespace smtp_test
