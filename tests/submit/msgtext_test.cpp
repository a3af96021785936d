// Tests of message text buffering: line cutting, header end, memory chunks and the spill to
// the temporary file, limits, read-back, and Python's email parser as the oracle of body lines.
#include "submit_fixture.h"

#include "submit/msgtext.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>

using namespace submit_test;

namespace {

class MsgTextTest : public SubmitTest {
  protected:
    rp_replyval feed(const std::string &s) {
        return mmc_charwtxt(ctx_, s.data(), static_cast<int32_t>(s.size()));
    }
    std::vector<std::string> read_back() {
        std::vector<std::string> out;
        EXPECT_EQ(mmc_reset_line(ctx_), 9);
        bigvstring line;
        while (mmc_read_line(ctx_, &line) == 9)
            out.push_back(std::string(line.body, line.length));
        return out;
    }
    // Abandons the message and clears the sizes, as the next envelope start does.
    void restart() {
        mmc_wkill(ctx_);
        ctx_->mm_message_size = ctx_->mm_header_size = mm_size_record{0, 0, 0};
    }
    std::vector<std::string> get_back() {
        std::vector<std::string> out;
        mmc_reset_line(ctx_);
        const bigvstring *p = nullptr;
        while (mmc_get_line(ctx_, &p) == 9)
            out.push_back(std::string(p->body, p->length));
        return out;
    }
};

TEST_F(MsgTextTest, LineEndsAndNulAndPiecesJoin) {
    feed("Subject: hi\r\n\r\n");
    feed("one\r\ntw");
    feed("o\n");
    feed(std::string("th\0ree\r\n", 8));
    EXPECT_EQ(read_back(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(get_back(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(ctx_->mm_header_size.lines, 1);
    EXPECT_EQ(ctx_->mm_message_size.lines, 3);
}

TEST_F(MsgTextTest, HeaderEnds) {
    // An empty line ends the header and is not stored.
    feed("A: 1\n \tfolded\n\nbody\n");
    EXPECT_EQ(read_back(), (std::vector<std::string>{"body"}));
    EXPECT_EQ(ctx_->mm_header_size.lines, 2);
    restart();
    // A line that is no header line ends the header and is the first body line.
    feed("A: 1\nno colon here\nnext\n");
    EXPECT_EQ(read_back(), (std::vector<std::string>{"no colon here", "next"}));
    EXPECT_EQ(ctx_->mm_header_size.lines, 1);
}

TEST_F(MsgTextTest, SpillToTemporaryFileAndReadBackTwice) {
    feed("A: 1\n\n");
    std::vector<std::string> sent;
    const std::string filler(98, 'b'); // 100 bytes a line with CR LF
    int crossing = -1;
    for (int i = 0; i < 200; i++) {
        char head[8];
        std::snprintf(head, sizeof head, "%04d", i);
        std::string l = head + filler.substr(4);
        sent.push_back(l);
        feed(l + "\n");
        if (crossing < 0 && ctx_->mm_in_place[0] == mm_in_external)
            crossing = i;
    }
    ASSERT_GT(crossing, 0);
    EXPECT_EQ(ctx_->mm_tmpfile_open[0], mm_tmp_inuse);
    // The crossing line is the last one in memory.
    size_t in_memory = 0;
    for (mm_chunk *c = ctx_->mm_tmpchunk_first[0]; c != nullptr; c = c->next)
        for (int32_t pos = 0; pos < c->used; in_memory++) {
            int32_t n;
            std::memcpy(&n, c->data + pos, sizeof n);
            pos += (4 + n + 3) & ~3;
        }
    EXPECT_EQ(in_memory, static_cast<size_t>(crossing + 1));
    EXPECT_GT(ctx_->mm_message_size.blocks, 10);
    EXPECT_EQ(read_back(), sent);
    EXPECT_EQ(read_back(), sent);
    EXPECT_EQ(get_back(), sent);
    bigvstring line;
    EXPECT_EQ(mmc_read_line(ctx_, &line), 139);
}

TEST_F(MsgTextTest, PastLimitDropsLines) {
    ctx_->mm_blocklimit = 1;
    feed("A: 1\n\n");
    for (int i = 0; i < 10 && !ctx_->mm_pastlimit; i++)
        feed(std::string(1000, 'x') + "\n");
    ASSERT_TRUE(ctx_->mm_pastlimit);
    EXPECT_EQ(ctx_->mm_message_size.blocks, 2); // the line that passed the limit is kept
    int32_t lines = ctx_->mm_message_size.lines;
    feed("more\n");
    EXPECT_EQ(ctx_->mm_message_size.lines, lines);
    EXPECT_EQ(read_back().size(), static_cast<size_t>(lines));
}

// The limits that bound a header while it arrives (the header limit, the most header lines,
// the most header blocks): the line that passes one is the last stored, the header is not
// ended there (no later field becomes body text), storing stops, and the submission knows
// that the header is past its limits, which the completion refuses.
TEST_F(MsgTextTest, HeaderLimitsStopTheHeaderWithoutMovingFieldsIntoTheBody) {
    // The stored fields of the test ("X-Filler: ..." and "A: 1" to "E: 5"; the fixup adds
    // others of its own).
    auto stored = [&] {
        size_t n = 0;
        for (const he_line_buffer *l = ctx_->mm_message_header[0][he_weave_first]; l != nullptr; l = l->lwnex) {
            const std::string text(l->ltext.body, l->ltext.length > 0 ? l->ltext.length : 0);
            if (text.rfind("X-Filler: ", 0) == 0 || (text.size() == 4 && text[1] == ':')) ++n;
        }
        return n;
    };
    const std::string field = "X-Filler: " + std::string(990, 'h') + "\n"; // 1000 bytes of text
    std::string fillers;
    for (int i = 0; i < 6; i++) fillers += field;
    struct row {
        const char *limit;
        std::function<void(bool)> set; // true: the limit of the row, false: none
        std::string header;
        int32_t counted;
        size_t kept;
    };
    const row rows[] = {
        // 3,000 bytes make 2 blocks; the fourth line passes the limit, is counted, not stored.
        {"header limit of 2 blocks", [&](bool on) { ctx_->mm_headerlimit = on ? 2 : MM_NO_LIMIT; }, fillers, 4, 3},
        {"at most 3 header lines", [&](bool on) { master_->max_header_lines = on ? 3 : MM_NO_LIMIT; },
         "A: 1\nB: 2\nC: 3\nD: 4\nE: 5\n", 4, 4},
        {"at most 2 header blocks", [&](bool on) { master_->max_header_blocks = on ? 2 : MM_NO_LIMIT; }, fillers, 4,
         4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.limit);
        r.set(true);
        feed(r.header + "\nbody\n");
        EXPECT_EQ(ctx_->mm_header_size.lines, r.counted);
        EXPECT_EQ(stored(), r.kept);
        EXPECT_TRUE(ctx_->mm_pastlimit);
        EXPECT_TRUE(mm_header_past_limits(ctx_));
        EXPECT_NE(ctx_->mm_in_place[0], mm_in_internal) << "the header was ended early";
        EXPECT_TRUE(read_back().empty()) << "header lines stored as body lines";
        restart();
        r.set(false);
        // Within the limits the same header is whole.
        feed(r.header + "\nbody\n");
        EXPECT_FALSE(mm_header_past_limits(ctx_));
        EXPECT_EQ(read_back(), (std::vector<std::string>{"body"}));
        restart();
    }
}

TEST_F(MsgTextTest, LeadingDotClearsFlagFour) {
    ctx_->mm_delivery_flags = 4 | 1;
    feed("A: 1\n\nin.side\n");
    EXPECT_EQ(ctx_->mm_delivery_flags, 5);
    feed(".dot\n");
    EXPECT_EQ(ctx_->mm_delivery_flags, 1);
}

TEST_F(MsgTextTest, LongLinesKeepEveryByte) {
    std::string header = "X-Long: " + std::string(1992, 'h');
    feed(header + "\n\n");
    EXPECT_EQ(ctx_->mm_header_size.lines, 1);
    EXPECT_EQ(ctx_->mm_header_size.bytes + 1024 * ctx_->mm_header_size.blocks, 2000);
    std::string body(2000, 'x');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = static_cast<char>('a' + i % 26);
    feed(body + "\nafter\n");
    std::vector<std::string> back = read_back();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0], body.substr(0, 1022));
    EXPECT_EQ(back[1], body.substr(1022));
    EXPECT_EQ(back[2], "after");
}

// Fed one byte a call, no whole line is ever in the input, so every byte takes the line
// buffer; fed whole, body lines go straight to the store. Both must keep the same lines, flags
// and sizes.
TEST_F(MsgTextTest, WholeLinesAndSingleBytesStoreTheSame) {
    const std::string at_max(1022, 'm');
    const std::vector<std::string> bodies = {
        "plain\r\nlines\r\n\r\nand an empty one\r\n",
        "lone\nLF\nends\n",
        "cr\r\r\nin\rside\r\n",
        std::string("nul\0inside\r\n\0\r\n", 15),
        ".dot first\r\nnot.first\r\n",
        "eight \xc3\xa9 bit\r\n",
        "tail \xff\r\n",
        "esc \x1b$B here\r\n",
        "tab\tand\x01control\r\n",
        at_max + "\r\n" + at_max + "x\r\n" + at_max + "\r\r\n",
        "last line without an end",
    };
    struct outcome {
        std::vector<std::string> lines;
        bool eight, esc;
        int32_t flags, lines_counted, bytes, blocks, longest;
        bool operator==(const outcome &) const = default;
    };
    auto run = [&](const std::string &body, bool bytewise) {
        restart();
        ctx_->mm_8bit = ctx_->mm_esc = false;
        ctx_->mm_delivery_flags = 4;
        ctx_->mm_maximum_line_length = 0;
        const std::string text = "Subject: t\r\n\r\n" + body;
        if (bytewise)
            for (char ch : text)
                mmc_charwtxt(ctx_, &ch, 1);
        else
            feed(text);
        if (ctx_->mm_line_buffer.length > 0)
            feed("\n");
        return outcome{read_back(), ctx_->mm_8bit, ctx_->mm_esc, ctx_->mm_delivery_flags,
                       ctx_->mm_message_size.lines, ctx_->mm_message_size.bytes,
                       ctx_->mm_message_size.blocks, ctx_->mm_maximum_line_length};
    };
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body.substr(0, 40));
        const outcome whole = run(body, false), single = run(body, true);
        EXPECT_EQ(whole.lines, single.lines);
        EXPECT_TRUE(whole == single);
        EXPECT_FALSE(whole.lines.empty());
    }
    // A spot check of the expected content itself.
    EXPECT_EQ(run("cr\r\r\nin\rside\r\n", false).lines, (std::vector<std::string>{"cr", "inside"}));
    EXPECT_EQ(run("eight \xc3\xa9 bit\r\n", false).eight, true);
    EXPECT_EQ(run(".dot first\r\n", false).flags, 0);
}

rp_replyval lines_from_vector(void *ctx, bigvstring *line) {
    auto *v = static_cast<std::vector<std::string> *>(ctx);
    if (v->empty())
        return 139;
    std::string s = v->front();
    v->erase(v->begin());
    std::memcpy(line->body, s.data(), s.size());
    line->length = static_cast<int32_t>(s.size());
    return 9;
}

TEST_F(MsgTextTest, WallReadsWholeLines) {
    std::vector<std::string> src = {"A: 1\n", "\n", "x\r\n", "", ".y"};
    EXPECT_EQ(mmc_wall(ctx_, &src, lines_from_vector), 9);
    EXPECT_EQ(read_back(), (std::vector<std::string>{"x", "", ".y"}));
}

// The 8-bit and escape marks belong to the part whose line carries the bytes, whichever writer
// stores the text, also when the header ends with the first body line itself (no empty line,
// as the queue reader hands a queued message to the requeue and the notices).
TEST_F(MsgTextTest, MarksBelongToTheHeaderOrTheBodyThatCarriesThem) {
    struct row {
        const char *text;
        bool eight, esc, header_eight;
    };
    const row rows[] = {
        {"Subject: t\ncaf\xc3\xa9 first\nsecond\n", true, false, false},
        {"Subject: t\n\ncaf\xc3\xa9 first\nsecond\n", true, false, false},
        {"Subject: t\nfirst \x1b$B\x24\x22\x1b(B\nsecond\n", false, true, false},
        {"Subject: t\nfirst\nsecond caf\xc3\xa9\n", true, false, false},
        {"Subject: caf\xc3\xa9\nfirst\nsecond\n", false, false, true},
        {"Subject: caf\xc3\xa9\n\xff first\n", true, false, true},
    };
    // read_line: mmc_output_read_line with each line's own 8-bit and escape marks, as a reader
    // gives them; unread_line: the same with the marks not known.
    enum writer { whole, bytewise, wall, output_line, read_line, unread_line };
    for (const row &r : rows) {
        for (const writer w : {whole, bytewise, wall, output_line, read_line, unread_line}) {
            SCOPED_TRACE(testing::PrintToString(std::string(r.text)) + " writer " + std::to_string(w));
            restart();
            ctx_->mm_8bit = ctx_->mm_esc = ctx_->mm_header_8bit = false;
            const std::string text = r.text;
            std::vector<std::string> lines;
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                lines.push_back(text.substr(at, end + 1 - at));
                at = end + 1;
            }
            switch (w) {
            case whole: feed(text); break;
            case bytewise:
                for (char ch : text) mmc_charwtxt(ctx_, &ch, 1);
                break;
            case wall: {
                std::vector<std::string> source = lines;
                EXPECT_EQ(mmc_wall(ctx_, &source, lines_from_vector), 9);
                break;
            }
            case output_line:
                for (std::string l : lines) {
                    l += "  "; // the two bytes of room the call may use
                    mmc_output_line(ctx_, l.data(), static_cast<int32_t>(l.size()) - 2);
                }
                break;
            case read_line:
            case unread_line:
                for (std::string l : lines) {
                    const bool high = std::any_of(l.begin(), l.end(), [](char ch) { return (ch & 0x80) != 0; });
                    const bool esc = l.find('\x1b') != std::string::npos;
                    l += "  ";
                    mmc_output_read_line(ctx_, l.data(), static_cast<int32_t>(l.size()) - 2, false,
                                         w == unread_line ? -1 : high ? 1 : 0, w == unread_line ? -1 : esc ? 1 : 0);
                }
                break;
            }
            ASSERT_EQ(ctx_->mm_in_place[0], mm_in_internal) << "the header was ended";
            EXPECT_EQ(ctx_->mm_8bit, r.eight) << "the body's 8-bit mark";
            EXPECT_EQ(ctx_->mm_esc, r.esc) << "the body's escape mark";
            EXPECT_EQ(ctx_->mm_header_8bit, r.header_eight) << "the header's 8-bit mark";
            EXPECT_EQ(read_back().back(), lines.back().substr(0, lines.back().size() - 1));
        }
    }
}

TEST_F(MsgTextTest, PythonEmailBodiesInRandomChunks) {
    const char *data_dir = "/usr/lib/python3.11/test/test_email/data";
    std::string cmd = std::string("/usr/bin/python3 ") + ORVE_SOURCE_DIR +
                      "/tests/peers/email_body_lines.py " + data_dir;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    if (out.empty())
        GTEST_SKIP() << "Python's email test messages are not installed";
    std::istringstream in(out);
    std::string tag, value, file;
    std::vector<std::string> expected;
    std::mt19937 rng(32);
    int files = 0;
    while (in >> tag) {
        if (tag == "F") {
            in >> file;
            expected.clear();
        } else if (tag == "L") {
            std::getline(in, value);
            std::string hex = value.substr(value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
            std::string bytes;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            expected.push_back(bytes);
        } else if (tag == "E") {
            SCOPED_TRACE(file);
            restart();
            std::string data = orve_test::read_file(file);
            for (size_t pos = 0; pos < data.size();) {
                size_t len = std::uniform_int_distribution<size_t>(1, 200)(rng);
                len = std::min(len, data.size() - pos);
                mmc_charwtxt(ctx_, data.data() + pos, static_cast<int32_t>(len));
                pos += len;
            }
            if (ctx_->mm_line_buffer.length > 0)
                feed("\n");
            EXPECT_EQ(read_back(), expected);
            files++;
        }
    }
    EXPECT_GT(files, 10);
}

} // namespace

#include "submit/spamfilter.h"

namespace {

std::vector<std::string> spam_lines;
int spam_fail_at = -1;
bmi_error spam_headers(const char *line, int len, bmi_handle) {
    spam_lines.push_back("H " + std::string(line, len));
    return reinterpret_cast<bmi_error>(static_cast<intptr_t>(spam_lines.size()));
}
bmi_error spam_body(const char *line, int len, bmi_handle) {
    spam_lines.push_back("B " + std::string(line, len));
    return reinterpret_cast<bmi_error>(static_cast<intptr_t>(spam_lines.size()));
}
int spam_fatal(bmi_error e) { return reinterpret_cast<intptr_t>(e) == spam_fail_at ? 1 : 0; }
int spam_freed = 0;
void spam_free(bmi_handle) { spam_freed++; }

TEST_F(MsgTextTest, ActiveSpamFilterSlotsSeeEveryLine) {
    mm_spamfilter_routines saved = mm_spamfilter_table[1];
    mm_spamfilter_table[1] = mm_spamfilter_routines{};
    mm_spamfilter_table[1].bmiAccumulateHeaders = spam_headers;
    mm_spamfilter_table[1].bmiAccumulateBody = spam_body;
    mm_spamfilter_table[1].bmiErrorIsFatal = spam_fatal;
    mm_spamfilter_table[1].bmiFreeMessage = spam_free;
    spam_lines.clear();
    spam_fail_at = 3;
    spam_freed = 0;
    ctx_->mm_spamfilter_ok[1].length = -1;
    static int message;
    ctx_->mm_spamfilter_message[1] = &message;
    feed("A: 1\n\nbody\nmore\n");
    EXPECT_EQ(spam_lines, (std::vector<std::string>{"H A: 1\r\n", "B body\r\n", "B more\r\n"}));
    EXPECT_EQ(vtext(ctx_->mm_spamfilter_ok[1]), "Attempt to add body text to spam filter failed");
    EXPECT_TRUE(ctx_->mm_spamfilter_error_pending[1]);
    // The stored lines are untouched by the CR LF the filter saw.
    EXPECT_EQ(read_back(), (std::vector<std::string>{"body", "more"}));
    mmc_wkill(ctx_);
    EXPECT_EQ(spam_freed, 1);
    EXPECT_EQ(ctx_->mm_spamfilter_message[1], nullptr);
    mm_spamfilter_table[1] = saved;
}

} // namespace
