// Terminal delivery of SEND, SAML and SOML submissions: real pseudo-terminals named by a private
// login-record file, the whole completion run, the queue files that remain for the local channel
// and the texts the terminals received.
#include "complete_fixture.h"

#include "support/login_terminal.h"

#include <fstream>
#include <memory>
#include <sstream>

using namespace complete_test;

namespace {

// Delivers messages to logged-in users' terminals and checks both what the terminals show and what
// stays queued. A test first logs users in on pseudo-terminals through login, then adds recipients
// to the local channel's tree and calls run, which writes the text and completes the submission.
// The result of the completion call and the reply text are separate: run can give 9 while reply
// carries a refusal. Tests with several cases end the context and open a new one for each case,
// while the terminals and the login records stay for the whole test.
class BroadcastTest : public CompleteTest {
  protected:
    void SetUp() override {
        CompleteTest::SetUp();
        // The two settings of the base fixture are given again with ORVE_TABLE added. It names the
        // test directory, where SendHeaderOptionsTrimTheShownHeader puts send_header.opt.
        write_tailor({"ORVE_QUEUE=" + queue_, "ORVE_TMP=" + dir_ + "/", "ORVE_TABLE=" + dir_ + "/"});
        drop_tailor();
        utmp_ = std::make_unique<orve_test::fake_utmp>(dir_ + "/utmp");
        // The unnamed stream creates the file with zero length and closes it at the end of the
        // statement, before login adds a record.
        std::ofstream(utmp_->path(), std::ios::binary); // no one logged in yet
    }
    void TearDown() override {
        // The base TearDown runs last because the record file lies in dir_, which belongs to the
        // base fixture.
        utmp_.reset();
        ttys_.clear();
        CompleteTest::TearDown();
    }
    // A user logged in on a fresh terminal.
    orve_test::pty_terminal &login(const std::string &user) {
        // Terminals are held by pointer so that the reference returned here stays valid when a
        // later login makes the vector grow.
        ttys_.push_back(std::make_unique<orve_test::pty_terminal>());
        orve_test::pty_terminal &t = *ttys_.back();
        // These are EXPECT checks because ASSERT macros can only be used in functions that return
        // void.
        EXPECT_EQ(t.error(), "");
        EXPECT_TRUE(utmp_->add(USER_PROCESS, user, t.line()));
        return t;
    }
    // Recipients must be in the tree before this call, since it goes straight on from the text to
    // completion.
    rp_replyval run(int32_t submit_type, const std::string &message) {
        ctx_->mm_submit_type = submit_type;
        text(message);
        return mmc_wtend(ctx_);
    }
    // The terminal text after its "Message from ..." line.
    static std::string after_first_line(const std::string &t) {
        size_t n = t.find("\r\n");
        return n == std::string::npos ? "" : t.substr(n + 2);
    }
    // With no line end in the text, find gives npos and the whole text is returned.
    static std::string first_line(const std::string &t) { return t.substr(0, t.find("\r\n")); }
    // Body lines: those after the empty line that ends the header.
    static std::vector<std::string> body_lines(const std::string &t) {
        std::vector<std::string> out;
        size_t p = t.find("\r\n\r\n");
        if (p == std::string::npos)
            return out;
        // Skips the two line ends just found. A last line without its own line end is dropped:
        // "H\r\n\r\nab\r\ncd" gives only "ab".
        p += 4;
        while (p < t.size()) {
            size_t e = t.find("\r\n", p);
            if (e == std::string::npos)
                break;
            out.push_back(t.substr(p, e - p));
            p = e + 2;
        }
        return out;
    }

    std::unique_ptr<orve_test::fake_utmp> utmp_;
    std::vector<std::unique_ptr<orve_test::pty_terminal>> ttys_;
};

// Two header lines and two body lines. The tests compare the shown text with these exact words, so
// a change here must be carried into their expectations.
const char *const MESSAGE = "Subject: lunch\r\nFrom: sender@x.example\r\n\r\nAt noon?\r\nBring a friend.\r\n";

TEST_F(BroadcastTest, SendToTwoLoggedInUsersComposesOnceAndQueuesNothing) {
    auto &alice = login("alice");
    auto &bert = login("bert");
    auto &carl = login("carl");
    add(LOCAL, "alice@local.example");
    add(LOCAL, "bert@local.example");
    // A recipient with another Comments: value needs a text of its own.
    add(LOCAL, "carl@local.example", [&](mm_address *a) { a->comments = node("from the board"); });
    ASSERT_EQ(run(mm_submit_send, MESSAGE), 9);
    rp_bufstruct r = reply();
    // The return value 9 above only says that completion ran; 32 in the reply is what shows that
    // the submission was accepted.
    EXPECT_EQ(r.rp_val, 32) << vtext(r.rp_line);
    EXPECT_TRUE(files(LOCAL).empty());
    EXPECT_TRUE(outbound().empty());

    std::string a = alice.drain(), b = bert.drain(), c = carl.drain();
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test.
    // The rest of the first line, after " at ", is not compared.
    EXPECT_EQ(first_line(a).rfind("Message from sender@x.example at ", 0), 0u) << a;
    EXPECT_EQ(after_first_line(a), after_first_line(b));
    EXPECT_NE(after_first_line(a).find("Subject: lunch\r\n"), std::string::npos) << a;
    EXPECT_EQ(after_first_line(a).find("Comments:"), std::string::npos) << a;
    EXPECT_EQ(body_lines(a), (std::vector<std::string>{"At noon?", "Bring a friend."}));
    EXPECT_NE(after_first_line(c).find("Comments: from the board\r\n"), std::string::npos) << c;
    EXPECT_EQ(body_lines(c), body_lines(a));
}

// One unreachable recipient makes the reply an error, yet those who can be reached still get the
// text: with ann and dora the reply is 218 and dora's terminal shows the message. Recipients
// refused for the same reason are joined by commas, different reasons by a semicolon. In the last
// case a 210 and a 218 reason together give 218.
TEST_F(BroadcastTest, SendRefusalsBecomeTheSubmissionsError) {
    auto &dora = login("dora");
    ASSERT_TRUE(utmp_->add(USER_PROCESS, "null", "null")); // logged in, but not on a terminal
    struct Case {
        std::vector<std::string> recipients;
        rp_replyval value;
        std::string text;
    } cases[] = {
        {{"ann@local.example"}, 218, "unavailable user ann@local.example"},
        {{"ann@local.example", "dora@local.example"}, 218, "unavailable user ann@local.example"},
        {{"ann@local.example", "cy@local.example"}, 218, "unavailable user ann@local.example, cy@local.example"},
        {{"+inbox@local.example"}, 218, "system error locating user +inbox@local.example"},
        {{"x%y@local.example"}, 210, "cannot broadcast to remote user x%y@local.example"},
        {{"null@local.example"}, 218, "unavailable user null@local.example (Cannot send to terminal)"},
        {{"x%y@local.example", "ann@local.example", "cy@local.example"},
         218,
         "cannot broadcast to remote user x%y@local.example; unavailable user ann@local.example, cy@local.example"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        // SetUp has already opened a context, so the old one is ended first, also in the first
        // round.
        mmc_sbend(&ctx_);
        SetUp_context();
        for (const std::string &r : k.recipients)
            add(LOCAL, r);
        ASSERT_EQ(run(mm_submit_send, MESSAGE), 9);
        rp_bufstruct r = reply();
        EXPECT_EQ(r.rp_val, k.value);
        EXPECT_EQ(vtext(r.rp_line), k.text);
        EXPECT_EQ(r.os_val1, 5005000);
        EXPECT_TRUE(files(LOCAL).empty());
        // The terminal is drained in each case, including those without dora, so that text from
        // one case cannot be taken for that of the next.
        std::string d = dora.drain();
        bool to_dora = std::find(k.recipients.begin(), k.recipients.end(), "dora@local.example") != k.recipients.end();
        EXPECT_EQ(d.rfind("Message from ", 0) == 0, to_dora) << d;
    }
}

TEST_F(BroadcastTest, SendHeaderOptionsTrimTheShownHeader) {
    auto &alice = login("alice");
    // MAXIMUM=0 as the default drops the header lines not named, and Subject is let back in once.
    // The From line of MESSAGE therefore disappears, which the comparison of the whole remaining
    // text proves.
    orve_test::write_file(dir_ + "/send_header.opt", "DEFAULTS: MAXIMUM=0\nSubject: MAXIMUM=1\n");
    add(LOCAL, "alice@local.example");
    ASSERT_EQ(run(mm_submit_send, MESSAGE), 9);
    EXPECT_EQ(after_first_line(alice.drain()), "Subject: lunch\r\n\r\nAt noon?\r\nBring a friend.\r\n");
}

// Alice is logged in and bert is not. SOML queues a copy only for bert, whom no terminal could
// reach; SAML queues one for both although alice has also seen the text. Both cases leave a single
// file, so its recipients tell them apart.
TEST_F(BroadcastTest, SomlAndSamlKeepQueueCopiesWhereNeeded) {
    auto &alice = login("alice");
    struct Case {
        int32_t type;
        size_t files;
        std::vector<std::string> queued;
    } cases[] = {
        {mm_submit_soml, 1, {"bert@local.example"}},
        {mm_submit_saml, 1, {"alice@local.example", "bert@local.example"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type);
        mmc_sbend(&ctx_);
        SetUp_context();
        outbound().clear();
        add(LOCAL, "alice@local.example");
        add(LOCAL, "bert@local.example"); // not logged in: no error for SOML and SAML
        ASSERT_EQ(run(k.type, MESSAGE), 9);
        rp_bufstruct r = reply();
        EXPECT_EQ(r.rp_val, 32) << vtext(r.rp_line);
        std::vector<std::string> f = files(LOCAL);
        ASSERT_EQ(f.size(), k.files);
        std::string json = read_queue_file(f[0]);
        for (const char *who : {"alice@local.example", "bert@local.example"}) {
            // Both addresses are looked up in both cases, so a recipient queued by mistake fails
            // the test just as a missing one does.
            bool want = std::find(k.queued.begin(), k.queued.end(), who) != k.queued.end();
            EXPECT_EQ(json.find(who) != std::string::npos, want) << who << json;
        }
        EXPECT_EQ(alice.drain().rfind("Message from sender@x.example at ", 0), 0u);
        // Without this the file of the SOML case would still be there for SAML, and the count
        // would be 2 instead of 1.
        unlink(f[0].c_str());
    }
}

TEST_F(BroadcastTest, BodyStopsAtFifteenLinesOrEightHundredCharacters) {
    auto &alice = login("alice");
    std::string numbered = "Subject: s\r\n\r\n";
    // Forty short lines stay far below 800 characters when cut to fifteen, so here the line limit
    // alone decides.
    for (int i = 1; i <= 40; i++)
        numbered += "line " + std::to_string(i) + "\r\n";
    add(LOCAL, "alice@local.example");
    ASSERT_EQ(run(mm_submit_send, numbered), 9);
    std::vector<std::string> lines = body_lines(alice.drain());
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 15");

    mmc_sbend(&ctx_);
    SetUp_context();
    std::string wide = "Subject: s\r\n\r\n";
    // Each line is 98 letters and a line end, 100 characters in all. Fifteen of them would make
    // 1500, so the character limit is met before the line limit.
    for (int i = 0; i < 40; i++)
        wide += std::string(98, static_cast<char>('a' + i % 26)) + "\r\n";
    add(LOCAL, "alice@local.example");
    ASSERT_EQ(run(mm_submit_send, wide), 9);
    std::string t = after_first_line(alice.drain());
    lines = body_lines(t);
    // Lines are added while the text is shorter than 800 characters: the last one crosses it.
    ASSERT_GT(lines.size(), 0u);
    EXPECT_LT(lines.size(), 15u);
    EXPECT_GE(t.size(), 800u);
    // Takes the last line and its line end off again: without it the text must still be under the
    // limit. With a 14-character header, "Subject: s" and the empty line with their line ends,
    // eight lines give 814 and seven give 714.
    EXPECT_LT(t.size() - (lines.back().size() + 2), 800u);
    for (const std::string &l : lines)
        EXPECT_EQ(l.size(), 98u);
}

// The rows show which address wins. With "*" at its end the override gives way to the return
// address; with "^" it is shown where the return address is empty; without a mark it replaces the
// return address. Neither mark is shown. The last row has no override: the parenthesised part of
// the source system follows the sender, without its parentheses.
TEST_F(BroadcastTest, SenderOverridesAndSourceComments) {
    auto &alice = login("alice");
    struct Case {
        const char *override_from; // nullptr: none
        const char *return_address;
        const char *source_system;
        const char *shown;
    } cases[] = {
        {nullptr, "sender@x.example", "", "Message from sender@x.example at "},
        {"other@y.example*", "sender@x.example", "", "Message from sender@x.example at "},
        {"other@y.example^", "", "", "Message from other@y.example at "},
        {"other@y.example", "sender@x.example", "", "Message from other@y.example at "},
        {nullptr, "sender@x.example", "mx.x.example (helo [10.0.0.1])", "Message from sender@x.example helo [10.0.0.1] at "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.shown);
        mmc_sbend(&ctx_);
        SetUp_context();
        ctx_->mm_return_address = vs(k.return_address);
        ctx_->mm_source_system = vs(k.source_system);
        add(LOCAL, "alice@local.example", [&](mm_address *a) {
            if (k.override_from != nullptr)
                a->envelope_from = node(k.override_from);
        });
        ASSERT_EQ(run(mm_submit_send, MESSAGE), 9);
        std::string t = alice.drain();
        EXPECT_EQ(t.rfind(k.shown, 0), 0u) << t;
    }
}

TEST_F(BroadcastTest, ControlCodesNeverReachTheTerminal) {
    auto &alice = login("alice");
    // C1 CSI as UTF-8 and as a lone byte, NEL in the sender, an ESC; UTF-8 and Latin-1 letters stay.
    ctx_->mm_return_address = vs("s\xC2\x85@x.example");
    add(LOCAL, "alice@local.example");
    // The literal is split after the hexadecimal escapes because an escape takes in all
    // hexadecimal digits that follow: "\x9B2" would be read as one number. The two-byte form of
    // the control code becomes a single "?", as does the lone byte.
    ASSERT_EQ(run(mm_submit_send, "Subject: s\r\n\r\na\xC2\x9B" "2Jb\x9B" "2Jc\x1B[2J caf\xC3\xA9 caf\xE9\r\n"), 9);
    std::string t = alice.drain();
    // The sender is reverse-mapped first, and the rewriting writes each of its 8-bit bytes as
    // "*"; the terminal text's own cleaning is seen in the body.
    EXPECT_EQ(t.rfind("Message from s**@x.example at ", 0), 0u) << t;
    EXPECT_EQ(body_lines(t), (std::vector<std::string>{"a?2Jb?2Jc?[2J caf\xC3\xA9 caf\xE9"}));
    // The unsigned type matters: as a signed char, the bytes of the accented letters would be
    // negative and count as below 32.
    for (unsigned char ch : t)
        EXPECT_FALSE((ch < 32 && ch != '\r' && ch != '\n' && ch != '\t') || ch == 127) << static_cast<int>(ch);
}

} // namespace
