// QOVA_send: item lists checked, messages submitted through the whole enqueue sequence and
// read back from the relay channel's queue, per-recipient results, MIME structure (read by
// Python's email package), header recipients and the readers' failures.
#include "header_fixture.h"
#include "support/peer_process.h"
#include "os/users.h"

#include <orve/qova.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace api_test;

namespace {

// The list keeps only the pointer, and QOVA_send writes its results back through it and into
// item_length. An address used for results must therefore be writable memory, although the const
// is cast away here; the tests use char arrays for that.
QOVA_item_list item(int32_t code, const void *address = nullptr, int32_t length = 0) {
    return {code, const_cast<void *>(address), 0, length};
}
// The length leaves out the terminating zero, and the text is not copied, so the string has to
// outlive the QOVA_send call. A null text cannot go through here because of strlen; the null cases
// use item() directly.
QOVA_item_list text_item(int32_t code, const char *t) {
    return item(code, t, static_cast<int32_t>(std::strlen(t)));
}

// A first-kind reader over a fixed list of lines.
std::vector<std::string> reader_lines;
// Position shared by lines_reader and failing_reader. A test that sends the same lines twice must
// set it back to 0, or the second send meets the end of input at once.
size_t reader_at = 0;
// On entry *length is the room in the buffer, on return the number of bytes given. The end of the
// list is reported by status, not by a zero length.
int32_t lines_reader(char *buffer, int32_t *length) {
    if (reader_at >= reader_lines.size()) return ORVE__EOF;
    const std::string &l = reader_lines[reader_at++];
    // A line longer than the room is cut, and its rest is lost because the position has already
    // moved on to the next line.
    const int32_t n = static_cast<int32_t>(l.size()) < *length ? static_cast<int32_t>(l.size()) : *length;
    std::memcpy(buffer, l.data(), static_cast<size_t>(n));
    *length = n;
    return ORVE__OK;
}
// Leaves the buffer untouched and only claims one byte more than the room, so the test exercises
// the check on the reported length without memory being overrun.
int32_t overfull_reader(char *, int32_t *length) {
    *length += 1; // more than it was given room for
    return ORVE__OK;
}
// One byte over the 1,024 that a second-kind reader may give in one block.
char big_block[1025];
// A second-kind reader lends a pointer to its own storage and returns the byte count, so the
// storage must outlive the call; that is why the block is a global. A negative return ends the
// input, as second_reader shows further down.
int32_t big_reader2(char **data) {
    *data = big_block;
    return 1025;
}

// Ground for the tests that build an item list, pass it to QOVA_send and read the result back with
// sent(). The readers are plain functions without a context argument, so their data lives in
// globals which this class resets.
class SendTest : public HeaderRoadTest {
  protected:
    // The reader globals outlive each fixture object; without the reset a test would start with
    // the lines and position left by the one before.
    void SetUp() override {
        HeaderRoadTest::SetUp();
        reader_lines.clear();
        reader_at = 0;
    }
    // The submitted message for the relay channel: its text lines.
    std::vector<std::string> sent() {
        // Gives an empty list when no message can be opened. A check that some text is absent
        // would then pass by itself, so pair it with a check that other text is present. The lines
        // must be fetched before end_message().
        if (open_next() != ORVE__OK) return {};
        std::vector<std::string> l = lines();
        end_message();
        return l;
    }
    // Every line gets a "\n", the last one too, so a search for "\nbody\n" matches only a whole
    // line and not part of one.
    static std::string joined(const std::vector<std::string> &l) {
        std::string s;
        for (const std::string &x : l) s += x + "\n";
        return s;
    }
    // rfind with position 0 can match only at the start of the line. The comparison is
    // case-sensitive and looks at body lines as well as header lines.
    static bool has_line(const std::vector<std::string> &l, const std::string &prefix) {
        for (const std::string &x : l)
            if (x.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// A list without recipients whose items are all accepted ends in ORVE__NOADDRESSES. In these cases
// that status therefore means the item itself passed: 256 characters give it, while 257 give
// ORVE__STRTRUERR.
TEST_F(SendTest, ItemChecks) {
    const std::string long_text(257, 's'), full_text(256, 's'), long_channel(33, 'c');
    QOVA_item_list self_loop[2];
    // The continuation points at the list it stands in, so following it leads back to this same
    // item and never to the terminator in self_loop[1]. QOVA_send has to notice this rather than
    // run forever.
    self_loop[0] = item(97, self_loop);
    self_loop[1] = item(0);
    const struct {
        std::vector<QOVA_item_list> items;
        int32_t status;
        const char *what;
    } cases[] = {
        {{item(0)}, ORVE__NOADDRESSES, "an empty list"},
        {{item(0), text_item(4, "bob@relay.example")}, ORVE__NOADDRESSES, "code 0 ends the list"},
        {{item(142), item(0)}, ORVE__BADITEMCODE, "code 142"},
        {{item(-5), item(0)}, ORVE__BADITEMCODE, "code -5"},
        {{text_item(53, long_text.c_str()), item(0)}, ORVE__STRTRUERR, "257 characters"},
        {{text_item(53, full_text.c_str()), item(0)}, ORVE__NOADDRESSES, "256 characters are taken"},
        {{item(53, nullptr, 0), item(0)}, ORVE__NOADDRESSES, "length 0 with a null address"},
        {{item(53, nullptr, 3), item(0)}, ORVE__BADITEMADDR, "a null text"},
        {{text_item(14, "Org"), item(0)}, ORVE__MISGNSTART, "an attribute before any recipient"},
        {{item(97, nullptr), item(0)}, ORVE__BADITEMADDR, "a null continuation"},
        {{item(97, self_loop), item(0)}, ORVE__BADITEMADDR, "a continuation that loops"},
        {{item(57, "f", 0), item(0)}, ORVE__BADITEMSIZE, "a file name of length 0"},
        {{item(57, "f", -2), item(0)}, ORVE__BADITEMSIZE, "a negative file name length"},
        {{item(90, nullptr), item(0)}, ORVE__BADITEMADDR, "a null integer"},
        {{item(104), item(4, nullptr, 3), item(0)}, ORVE__BADITEMADDR, "results on and no buffer"},
        {{text_item(4, "bob@relay.example"), item(2, "", 0), text_item(3, "x"), item(0)},
         ORVE__INCOMPITMS, "an empty sender with a subaddress"},
        {{text_item(4, "bob@relay.example"), text_item(98, long_channel.c_str()), item(0)},
         ORVE__STRTRUERR, "a channel name of 33 characters"},
    };
    // The table is const while QOVA_send takes a list it may write to, so each case runs on its
    // own copy.
    for (const auto &c : cases) {
        std::vector<QOVA_item_list> items = c.items;
        EXPECT_EQ(QOVA_send(items.data()), c.status) << c.what;
    }
    EXPECT_EQ(QOVA_send(nullptr), ORVE__BADITEMADDR);
    // Several cases hold a valid recipient beside the faulty item; this shows that none of them
    // left a message behind.
    EXPECT_EQ(open_next(), ORVE__EOF) << "nothing was submitted";
}

TEST_F(SendTest, TextMessageWithResults) {
    // The buffer serves both ways: it holds the address going in and the longer result text coming
    // out. The item states only the address length, 17, so the caller has to leave room beyond it.
    char result[300] = {};
    const char *to = "bob@relay.example";
    std::memcpy(result, to, std::strlen(to));
    reader_lines = {"first line\n", "second line\n"};
    std::vector<QOVA_item_list> items = {
        item(104),
        item(4, result, static_cast<int32_t>(std::strlen(to))),
        text_item(53, "Greetings"),
        text_item(42, "one\r\ntwo"),
        item(56, reinterpret_cast<void *>(lines_reader)),
        item(0),
    };
    ASSERT_EQ(QOVA_send(items.data()), ORVE__OK);
    EXPECT_EQ(items[1].item_length, 17 + 17);
    // Compares exactly 34 bytes, so the check does not lean on a terminating zero.
    EXPECT_EQ(std::string(result, 34), "address is okay: bob@relay.example");
    const std::vector<std::string> l = sent();
    const std::string all = joined(l);
    EXPECT_TRUE(has_line(l, "Subject: Greetings")) << all;
    EXPECT_TRUE(has_line(l, "MIME-version: 1.0")) << all;
    EXPECT_TRUE(has_line(l, "Date: ")) << all;
    EXPECT_TRUE(has_line(l, "Message-id: <")) << all;
    EXPECT_TRUE(has_line(l, "From: ")) << all;
    // The line break inside the one item value splits it into two Keywords fields.
    EXPECT_NE(all.find("Keywords: one\nKeywords: two\n"), std::string::npos) << all;
    // The empty line before "first line" is the end of the header, so this also shows that nothing
    // comes between the header and the body text.
    EXPECT_NE(all.find("\n\nfirst line\nsecond line\n"), std::string::npos) << all;
    EXPECT_FALSE(has_line(l, "Content-type:")) << "a plain text part gets no type";
}

TEST_F(SendTest, OneGoodAndOneBadRecipient) {
    char good[300] = "bob@relay.example", bad[300] = "carol@@";
    std::vector<QOVA_item_list> items = {
        item(104), item(4, good, 17), item(4, bad, 7), item(0),
    };
    // One accepted recipient is enough for ORVE__OK; the caller learns of the rejected one only
    // from its own item.
    ASSERT_EQ(QOVA_send(items.data()), ORVE__OK);
    EXPECT_EQ(items[1].item_length, 34);
    // The sign tells the two outcomes apart: positive for an accepted address, negative for a
    // rejected one.
    EXPECT_LT(items[2].item_length, 0) << "the rejected one holds the reply text";
    EXPECT_FALSE(sent().empty());
    std::vector<QOVA_item_list> none = {item(104), item(4, bad, 7), item(0)};
    EXPECT_EQ(QOVA_send(none.data()), ORVE__ALLADDRBAD);
    // With item 80 in place of 104 the bad address is passed over instead of reported. The list
    // then counts as having no recipient, hence ORVE__NOADDRESSES and not ORVE__ALLADDRBAD.
    std::vector<QOVA_item_list> ignored = {item(80), item(4, bad, 7), item(0)};
    EXPECT_EQ(QOVA_send(ignored.data()), ORVE__NOADDRESSES);
}

TEST_F(SendTest, TwoPartsMakeAMultipartThatPythonReads) {
    reader_lines = {"the text part\n"};
    std::memset(big_block, 'z', sizeof big_block);
    const std::string file = path("data.bin");
    // The literal is split because the "b" of "binary" is a hex digit and would join the \x02
    // escape. The length 10 (3 + 6 + 1 bytes) is given because the leading zero byte would
    // otherwise end the string at once.
    orve_test::write_file(file, std::string("\x00\x01\x02" "binary\xff", 10));
    std::vector<QOVA_item_list> items = {
        text_item(4, "bob@relay.example"),
        text_item(53, "Two parts"),
        item(56, reinterpret_cast<void *>(lines_reader)),
        item(67),  // BLOCK: base64, APPLICATION/OCTET-STREAM
        item(120), // the part's own name
        item(58, file.data(), static_cast<int32_t>(file.size())),
        item(0),
    };
    ASSERT_EQ(QOVA_send(items.data()), ORVE__OK);
    const std::vector<std::string> l = sent();
    const std::string all = joined(l);
    EXPECT_NE(all.find("boundary=\"Boundary_(ID_"), std::string::npos) << all;
    const std::string message = path("sent.eml");
    orve_test::write_file(message, all);
    std::string out;
    // An independent parser reads the message, so the structure is judged by the MIME rules rather
    // than by this library's own idea of them. The script's output is collected in out and
    // compared as a whole.
    ASSERT_EQ(orve_test::run_command(
                  {"/usr/bin/python3", "-c",
                   "import email,email.policy,sys\n"
                   "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
                   "p=list(m.iter_parts())\n"
                   "print(m.get_content_type(),len(p))\n"
                   "print(p[0].get_content().strip())\n"
                   "print(p[1].get_content_type(),p[1].get_payload(decode=True).hex(),p[1].get_filename())\n",
                   message},
                  &out),
              0)
        << out;
    // The hex is the file's ten bytes after decoding: 00 01 02, then 62 69 6e 61 72 79 for
    // "binary", then ff. The part's name is data.bin alone, without the directory that was in the
    // path.
    EXPECT_EQ(out, "multipart/mixed 2\nthe text part\napplication/octet-stream 00010262696e617279ff data.bin\n")
        << all;
    EXPECT_EQ(l.back().rfind("--Boundary_(ID_", 0), 0u) << "the closing delimiter ends the text";
}

TEST_F(SendTest, RecipientsFromTheHeader) {
    // One reader supplies header and body here; the empty line divides them. The To line provides
    // the recipient, and the malformed Cc address must not stop the message.
    reader_lines = {"To: bob@relay.example\n", "Cc: <<<@\n", "Subject: from the header\n", "\n", "body\n"};
    char failures[200];
    std::vector<QOVA_item_list> items = {
        item(116, failures, sizeof failures),
        item(114, reinterpret_cast<void *>(lines_reader)),
        item(0),
    };
    ASSERT_EQ(QOVA_send(items.data()), ORVE__OK);
    // The item length goes in as the buffer size, 200, and comes back as the text length: 16
    // characters of "Invalid syntax: " plus 4 of the address make 20.
    EXPECT_EQ(std::string(failures, static_cast<size_t>(items[0].item_length)), "Invalid syntax: <<<@");
    // The text is also zero-terminated, and the terminator is not counted in the length.
    EXPECT_EQ(std::strlen(failures), static_cast<size_t>(items[0].item_length));
    const std::string all = joined(sent());
    EXPECT_NE(all.find("Subject: from the header"), std::string::npos) << all;
    EXPECT_NE(all.find("\nbody\n"), std::string::npos) << all;
    // A text that does not fit the caller's buffer whole is dropped.
    reader_at = 0;
    // Ten bytes cannot hold the 20-character failure text. The caller gets length 0 and an empty
    // string, and the send still succeeds.
    char small[10];
    std::vector<QOVA_item_list> again = {item(116, small, sizeof small),
                                         item(114, reinterpret_cast<void *>(lines_reader)), item(0)};
    ASSERT_EQ(QOVA_send(again.data()), ORVE__OK);
    EXPECT_EQ(again[0].item_length, 0);
    EXPECT_EQ(small[0], '\0');
    sent();
}

// A reader that gives two lines and then fails.
int32_t failing_reader(char *buffer, int32_t *length) {
    // The check comes before the call, so two lines are delivered and the third request fails. It
    // needs more than two lines loaded to stand for a failure in mid-text.
    if (reader_at >= 2) return ORVE__MESFILERR;
    return lines_reader(buffer, length);
}

// A body that fails to be read part-way abandons the message: nothing is queued cut short, so
// a caller that retries after the failure delivers the message once and whole.
TEST_F(SendTest, ReaderFailuresAbandonTheMessage) {
    // Each case expects ORVE__ERRPROCINP, whatever went wrong: the ORVE__MESFILERR that
    // failing_reader returns is not handed on to the caller.
    struct {
        const char *what;
        std::vector<QOVA_item_list> items;
        int32_t status;
    } cases[] = {
        {"a second-kind block past 1,024 bytes",
         {text_item(4, "bob@relay.example"), item(140, reinterpret_cast<void *>(big_reader2)), item(0)},
         ORVE__ERRPROCINP},
        {"a reader reporting past its room",
         {text_item(4, "bob@relay.example"), item(56, reinterpret_cast<void *>(overfull_reader)), item(0)},
         ORVE__ERRPROCINP},
        {"a reader failing after two lines",
         {text_item(4, "bob@relay.example"), item(56, reinterpret_cast<void *>(failing_reader)), item(0)},
         ORVE__ERRPROCINP},
        {"the second part failing after a whole first part",
         {text_item(4, "bob@relay.example"), item(56, reinterpret_cast<void *>(lines_reader)),
          item(140, reinterpret_cast<void *>(big_reader2)), item(0)},
         ORVE__ERRPROCINP},
    };
    for (auto &c : cases) {
        // Each case may use up lines before it fails, so the text and the position are set afresh
        // every time.
        reader_lines = {"first line\n", "second line\n", "third line\n"};
        reader_at = 0;
        EXPECT_EQ(QOVA_send(c.items.data()), c.status) << c.what;
        // Checked after each case and not once at the end, so that a leftover message is blamed on
        // the case that caused it.
        EXPECT_EQ(open_next(), ORVE__EOF) << c.what << ": nothing was queued";
    }
    // The same message with a reader that does not fail goes whole.
    reader_at = 0;
    std::vector<QOVA_item_list> whole = {text_item(4, "bob@relay.example"),
                                         item(56, reinterpret_cast<void *>(lines_reader)), item(0)};
    ASSERT_EQ(QOVA_send(whole.data()), ORVE__OK);
    const std::string all = joined(sent());
    EXPECT_NE(all.find("first line\nsecond line\nthird line\n"), std::string::npos) << all;
}

TEST_F(SendTest, EnvelopeFromAndHeaderValues) {
    std::vector<QOVA_item_list> items = {
        text_item(4, "bob@relay.example"),
        text_item(1, "<>"),
        text_item(53, "?Your subject|the default?"),
        text_item(54, "Date: Mon, 1 Jan 2001 00:00:00 +0000"),
        text_item(54, "X-Extra: kept"),
        item(0),
    };
    ASSERT_EQ(QOVA_send(items.data()), ORVE__OK);
    // Opened by hand instead of through sent(), which returns only the text lines; the envelope
    // From is taken from from_ once the message is open.
    ASSERT_EQ(open_next(), ORVE__OK);
    EXPECT_EQ(from_, "<>") << "an empty envelope From is sent as <>";
    const std::string all = joined(lines());
    end_message();
    // Of the value "?Your subject|the default?" the part after the bar becomes the subject, as
    // this list names no routine that could answer the prompt.
    EXPECT_NE(all.find("Subject: the default\n"), std::string::npos) << all;
    EXPECT_NE(all.find("X-Extra: kept\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("2001"), std::string::npos) << "an extra Date line is dropped";
}

} // namespace

namespace {

// Sending as someone else needs world privilege; the caller's own name with a subaddress
// does not. Run as nobody when the tests run as root.
TEST_F(SendTest, SendingAsAnotherUserNeedsPrivilege) {
    // Runs in a child because giving up root cannot be undone and would affect every later test in
    // this process. The codes 90, 91 and 92 tell which step failed.
    const int rc = orve_test::run_in_child([] {
        // The group has to change first: once the user id is no longer root, setgid would be
        // refused.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
        orve::reset_identity_cache(); // an earlier test of this process may have cached root's
        std::vector<QOVA_item_list> other = {text_item(4, "bob@relay.example"), text_item(2, "someoneelse"), item(0)};
        if (QOVA_send(other.data()) != ORVE__INSUFPRIV) return 91;
        vstring me;
        os_my_username(&me);
        const std::string self = std::string(me.body, static_cast<size_t>(me.length)) + "+x";
        std::vector<QOVA_item_list> own = {text_item(4, "bob@relay.example"), text_item(2, self.c_str()), item(0)};
        // Any status other than ORVE__INSUFPRIV passes. Only the privilege check is tested, not
        // whether the unprivileged child manages to queue the message.
        if (QOVA_send(own.data()) == ORVE__INSUFPRIV) return 92;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace

namespace {

// A set-id caller (real user nobody, effective root) names a file only root may read: it is
// opened with the caller's rights, so it is skipped, and the message goes without it (its
// queue file still gets its final name, which takes the privileged identity).
TEST_F(SendTest, BodyFilesAreOpenedWithTheCallersRights) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as a set-id caller";
    const std::string secret = path("secret.txt"), open_file = path("open.txt");
    orve_test::write_file(secret, "root only\n");
    orve_test::write_file(open_file, "anyone\n");
    // The secret file is closed to everyone but root, while the other file and the directory are
    // opened up. Without access to the directory the caller could reach neither file, and the
    // skipping of just one would not show.
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(chmod(open_file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const int rc = orve_test::run_in_child([&] {
        // Real id nobody, effective and saved id root. An open with the effective id would read
        // the secret file, so the text stays out only if the real id decides.
        if (setresuid(65534, 0, 0) != 0) return 90;
        std::vector<QOVA_item_list> items = {
            text_item(4, "bob@relay.example"),
            item(58, secret.data(), static_cast<int32_t>(secret.size())),
            item(58, open_file.data(), static_cast<int32_t>(open_file.size())),
            item(0),
        };
        return QOVA_send(items.data()) == ORVE__OK ? 0 : 91;
    });
    ASSERT_EQ(rc, 0);
    const std::string all = joined(sent());
    EXPECT_EQ(all.find("root only"), std::string::npos) << all;
    // Shows that the message did arrive with the permitted file; the absence checked above would
    // also hold for an empty result.
    EXPECT_NE(all.find("anyone"), std::string::npos) << all;
}

} // namespace

// C linkage lets the name match a function compiled as C. It stands outside the unnamed namespace
// because it is defined in another translation unit.
extern "C" int orve_c_send(void);

namespace {

TEST_F(SendTest, FromC) {
    ASSERT_EQ(orve_c_send(), 0);
    const std::string all = joined(sent());
    EXPECT_NE(all.find("Subject: answered\n"), std::string::npos) << "the prompt routine's answer" << all;
    EXPECT_NE(all.find("from C\n"), std::string::npos) << all;
    EXPECT_NE(all.find("second part\n"), std::string::npos) << all;
}

} // namespace

namespace {

// The same messages enqueued by QOVA_send and by the step-by-step calls give the same queue
// file, once the times, identifiers, boundaries and the running user are masked; the masked
// files are kept as fixtures.
class SendGoldenTest : public SendTest {
  protected:
    // The tests may run under any account, so the user name is looked up. take_queue_file() masks
    // it, and step_by_step() passes the address as the envelope and header From.
    void SetUp() override {
        SendTest::SetUp();
        vstring me;
        os_my_username(&me);
        user_.assign(me.body, static_cast<size_t>(me.length));
        from_address_ = user_ + "@local.example";
    }
    // The one queue file of the relay channel, taken away and masked.
    std::string take_queue_file() {
        // Expects exactly one file. Otherwise it returns the count as text, so a comparison fails
        // and shows the number. Two empty queues would both give "files: 0" and look equal; the
        // comparison with the fixture catches that.
        const std::string d = queue_ + "/tcp_relay";
        const std::vector<std::string> names = files_in(d);
        if (names.size() != 1) return "files: " + std::to_string(names.size());
        std::string text = orve_test::read_file(d + "/" + names[0]);
        // Removed so that the message of the other road finds the directory empty again.
        std::remove((d + "/" + names[0]).c_str());
        std::string out;
        size_t at = 0;
        bool in_received = false;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            // The line keeps its "\n", and a last line without one is taken up to the end of the
            // text. So l is never empty and l[0] may be read below.
            std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
            at = nl == std::string::npos ? text.size() : nl + 1;
            // This hop's Received field (its id, time and the build date) as one masked line.
            if (in_received && (l[0] == ' ' || l[0] == '\t')) continue;
            // Reached only by lines that do not continue a Received field, so the flag stays set
            // across all the folded lines and drops at the next field.
            in_received = l.rfind("Received:", 0) == 0;
            if (in_received) l = "Received: MASKED\r\n";
            // Only the value is replaced. The line itself stays, so a missing, extra or misplaced
            // one still shows as a difference.
            for (const char *p : {"t;", "i;", "h;", "Date: ", "Message-id: "})
                if (l.rfind(p, 0) == 0) l = std::string(p) + "MASKED\r\n";
            // "Boundary_(ID_" is 13 characters, so the text from b + 13 up to the ")" is replaced,
            // giving "Boundary_(ID_MASKED)". The search goes on from b + 1 in case a line holds
            // more than one.
            for (size_t b = l.find("Boundary_(ID_"); b != std::string::npos; b = l.find("Boundary_(ID_", b + 1)) {
                const size_t end = l.find(')', b);
                if (end != std::string::npos) l.replace(b + 13, end - b - 13, "MASKED");
            }
            // Matches the whole address but replaces only the name before the "@", so the host is
            // still compared. A user name that happens to occur in other text is left alone.
            for (size_t u = l.find(from_address_); u != std::string::npos; u = l.find(from_address_, u + 1))
                l.replace(u, user_.size(), "USER");
            if (l == "u;" + user_ + "\r\n") l = "u;USER\r\n";
            out += l;
        }
        return out;
    }
    // The calls follow the order envelope, recipients, header, body, enqueue. A failed ASSERT
    // leaves only this function, not the calling test; the test goes on, and take_queue_file()
    // then finds no finished message.
    void step_by_step(const std::vector<std::string> &header, const std::vector<std::string> &body) {
        QOVA_nq nq{};
        const std::string &from = from_address_;
        ASSERT_EQ(QOVAstartMessageEnvelope(&nq, "", 0, from.data(), static_cast<int32_t>(from.size())), ORVE__OK);
        ASSERT_EQ(QOVAsetNotary(&nq, 256 + 16 + 4), ORVE__OK);
        // The type applies to the recipients added after it, so it is set anew before each one:
        // bob corresponds to item 4 of the QOVA_send lists and carol to item 5.
        ASSERT_EQ(QOVAsetRecipientType(&nq, 1, 0, 0, 1), ORVE__OK);
        ASSERT_EQ(QOVAaddRecipient(&nq, "bob@relay.example", 17, "bob@relay.example", 17), ORVE__OK);
        ASSERT_EQ(QOVAsetRecipientType(&nq, 0, 1, 0, 1), ORVE__OK);
        ASSERT_EQ(QOVAaddRecipient(&nq, "carol@relay.example", 19, "carol@relay.example", 19), ORVE__OK);
        ASSERT_EQ(QOVAstartMessageHeader(&nq), ORVE__OK);
        for (const std::string &l : header) ASSERT_EQ(QOVAwriteLine(&nq, l.data(), static_cast<int32_t>(l.size())), ORVE__OK);
        ASSERT_EQ(QOVAwriteFrom(&nq, from.data(), static_cast<int32_t>(from.size())), ORVE__OK);
        ASSERT_EQ(QOVAstartMessageBody(&nq), ORVE__OK);
        for (const std::string &l : body) ASSERT_EQ(QOVAwriteLine(&nq, l.data(), static_cast<int32_t>(l.size())), ORVE__OK);
        ASSERT_EQ(QOVAenqueueMessage(&nq), ORVE__OK);
    }
    // ORVE_FIXTURES must be a string literal, as it is joined to "/queue/" at compile time.
    std::string fixture(const char *name) { return orve_test::read_file(std::string(ORVE_FIXTURES "/queue/") + name); }
    std::string user_, from_address_;
};

TEST_F(SendGoldenTest, TextMessageToTwoRecipients) {
    reader_lines = {"first line\n", "second line\n"};
    std::vector<QOVA_item_list> items = {text_item(4, "bob@relay.example"), text_item(5, "carol@relay.example"),
                                         text_item(53, "Golden"), item(56, reinterpret_cast<void *>(lines_reader)),
                                         item(0)};
    ASSERT_EQ(QOVA_send(items.data()), ORVE__OK);
    // Taken before the second road starts, since take_queue_file() accepts only a single file in
    // the directory.
    const std::string sent_file = take_queue_file();
    // The date and identifier may be any value because they are masked. The field names are not,
    // so "Message-ID" here must reach the queue file as "Message-id", or it would be neither
    // masked nor equal.
    step_by_step({"Subject: Golden", "MIME-Version: 1.0", "Date: Mon, 1 Jan 2001 00:00:00 +0000",
                  "Message-ID: <x@local.example>"},
                 {"first line", "second line"});
    const std::string step_file = take_queue_file();
    EXPECT_EQ(sent_file, step_file);
    // Comparing the two roads cannot notice a change that alters both alike; the kept file can.
    EXPECT_EQ(sent_file, fixture("send_text.00"));
}

TEST_F(SendGoldenTest, TwoPartMessage) {
    reader_lines = {"the text part\n"};
    // Static, so that the lambda below can use it without a capture.
    static std::string second = "the second part\n";
    static bool given = false;
    // The initialiser above runs only once per process; this assignment makes the test work again
    // when it is repeated.
    given = false;
    // Only a lambda without captures converts to a plain function pointer, which the unary + in
    // the list below forces. It gives its text once and then returns -1 to end the part.
    auto second_reader = [](char **data) -> int32_t {
        if (given) return -1;
        given = true;
        *data = second.data();
        return static_cast<int32_t>(second.size());
    };
    std::vector<QOVA_item_list> items = {text_item(4, "bob@relay.example"), text_item(5, "carol@relay.example"),
                                         text_item(53, "Two parts"), item(56, reinterpret_cast<void *>(lines_reader)),
                                         item(140, reinterpret_cast<void *>(+second_reader)), item(0)};
    ASSERT_EQ(QOVA_send(items.data()), ORVE__OK);
    // The boundary QOVA_send made, for the same text by the other road.
    const std::string d = queue_ + "/tcp_relay";
    // The file has to be read raw before take_queue_file(), which masks the boundary and deletes
    // the file.
    const std::vector<std::string> names = files_in(d);
    ASSERT_EQ(names.size(), 1u);
    const std::string raw = orve_test::read_file(d + "/" + names[0]);
    const size_t b = raw.find("boundary=\"");
    ASSERT_NE(b, std::string::npos) << raw;
    // boundary=" is 10 characters, so the value runs from b + 10 to the next quote.
    const std::string boundary = raw.substr(b + 10, raw.find('"', b + 10) - b - 10);
    const std::string sent_file = take_queue_file();
    // The empty line right after a delimiter ends a part header that has no fields, so each part
    // counts as plain text.
    step_by_step({"Subject: Two parts", "MIME-Version: 1.0", "Date: Mon, 1 Jan 2001 00:00:00 +0000",
                  "Message-ID: <x@local.example>", "Content-Type: multipart/mixed; boundary=\"" + boundary + "\""},
                 {"", "--" + boundary, "", "the text part", "", "--" + boundary, "", "the second part",
                  "--" + boundary + "--"});
    const std::string step_file = take_queue_file();
    EXPECT_EQ(sent_file, step_file);
    EXPECT_EQ(sent_file, fixture("send_multipart.00"));
}

} // namespace

namespace {

TEST_F(SendGoldenTest, FaxRecipientsEncodingsAndVariables) {
    reader_lines = {"caf\xc3\xa9 au lait\n"};
    int32_t notary = 3;
    char failures[10];
    setenv("QOVA_HEADER", "X-First: one", 1);
    setenv("QOVA_HEADER_1", "X-Second: two", 1);
    // Leaves a gap in the numbering: _1 is set and _2 is not, so _3 must not be read although it
    // exists.
    unsetenv("QOVA_HEADER_2");
    setenv("QOVA_HEADER_3", "X-Never: read", 1);
    std::vector<QOVA_item_list> items = {
        item(136, &notary),
        item(7), text_item(14, "Org"), text_item(19, "5551234"), text_item(86, "relay.example"),
        text_item(1, "<bob>"),
        item(137),
        item(72), // quoted-printable for the body
        item(56, reinterpret_cast<void *>(lines_reader)),
        item(116, failures, sizeof failures),
        item(0),
    };
    ASSERT_EQ(QOVA_send(items.data()), ORVE__OK);
    // The environment belongs to the whole process; left set, these lines would turn up in the
    // messages of later tests.
    unsetenv("QOVA_HEADER");
    unsetenv("QOVA_HEADER_1");
    unsetenv("QOVA_HEADER_3");
    const std::string file = take_queue_file();
    // The items "Org", "5551234" and "relay.example" are put together into one address. The queue
    // file is searched as it is stored, with "\r\n" line ends, unlike the text from joined().
    EXPECT_NE(file.find("\r\n/O=Org/TN=5551234/@relay.example\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("m;bob@local.example\r\n"), std::string::npos) << "a bare name gets the local host" << file;
    EXPECT_NE(file.find("X-First: one\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("X-Second: two\r\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("X-Never"), std::string::npos) << "reading stops at the first missing variable";
    EXPECT_NE(file.find("Content-transfer-encoding: QUOTED-PRINTABLE\r\n"), std::string::npos) << file;
    // The é is the two UTF-8 bytes c3 a9, each written as = and two hex digits: =C3=A9. The rest
    // is plain ASCII and stays as it is.
    EXPECT_NE(file.find("\r\n\r\ncaf=C3=A9 au lait\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\r\nd;256\r\n"), std::string::npos) << "item 136 with 3: 257 (bit 0 wins)" << file;
    // Index 9 is the position of item 116 in the list above; adding or removing an item before it
    // shifts the index.
    EXPECT_EQ(items[9].item_length, 0) << "nothing fits a 10-byte buffer";
}

} // namespace
