// Message log records: exact lines for a table of settings and entries, pending-entry texts,
// header lines, system-log copies, and the counter rules of the action letters against the
// channel section.
#include "log_fixture.h"

#include "core/lists.h"
#include "core/vstring.h"
#include "log/parse.h"
#include "log/records.h"
#include "os/osmsg.h"
#include "os/progutil.h"
#include "syntax/header_read.h"
#include "syntax/header_store.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>

namespace {

using log_test::chan;

// 07-Mar-2004 09:05:31.42 UTC.
constexpr time_t STAMP_TIME = 1078650331;
// Twenty-four characters with the closing blank. The field after the stamp therefore begins at
// offset 24, which the node test checks.
constexpr const char *STAMP = "07-Mar-2004 09:05:31.42 ";
time_t fake_now = STAMP_TIME;
// Accepts a null pointer when the caller has no use for the hundredths. The seconds come from
// fake_now, so a test moves time by assigning to that variable.
time_t fake_clock(int *hundredths) {
    if (hundredths != nullptr) *hundredths = 42;
    return fake_now;
}

// Global because the capture routine is a plain function with no object to write to. It outlives a
// test, so SetUp clears it, and tests that count notices clear it again between calls.
std::vector<std::pair<int, std::string>> syslog_lines;
void capture_syslog(int priority, const char *text) { syslog_lines.emplace_back(priority, text); }

// Hands over the size explicitly instead of relying on a terminator, so a text with a NUL inside
// arrives whole. The row with line breaks and a NUL depends on this.
vstring vs(const std::string &s) {
    vstring v;
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

// A file that does not exist gives an empty list, the same as an empty file. Trailing blanks are
// kept, which matters because many expected records end in one.
std::vector<std::string> lines_of(const std::string &file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::string my_process() {
    vstring p;
    os_my_process(&p);
    return std::string(p.body, static_cast<size_t>(p.length));
}

// Holds one queue with its string pool, and the values that go into every log_make_entries call. A
// test changes the members, queues entries through entry(), then calls make(), which uses up the
// queue and the pool.
class Records : public log_test::LogTest {
  public:
    // The base set-up runs first because path() and tailor() come from it. Everything global that
    // a test may have moved is put back here: time zone, log name, clock, captured lines and the
    // system-log routine.
    void SetUp() override {
        LogTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        log_file_ = path("mail.log");
        unsetenv("ORVE_PRIMARY_LOG");
        tailor({"ORVE_PRIMARY_LOG=" + log_file_});
        fake_now = STAMP_TIME;
        log_set_clock(fake_clock);
        syslog_lines.clear();
        old_syslog_ = os_set_syslog_routine(capture_syslog);
        misc_ = log_misc{};
    }
    // Some tests leave entries queued without a make(), so the queue and pool are released here.
    // The base tear-down comes last, after this class has undone its own changes.
    void TearDown() override {
        log_dispose_entries(&queue_, &strings_);
        os_set_syslog_routine(old_syslog_);
        log_header_options_reset();
        LogTest::TearDown();
    }
    // Queues one entry; returns it so that a test can set the caller-filled fields.
    log_entry_type *entry(const std::string &src, const std::string &dst, char action,
                          const std::string &from, const std::string &to,
                          const std::string &orcpt = "", bool save = true) {
        // The two names are kept in local strings because log_queue_entry takes bare character
        // pointers, which must stay valid until the call returns.
        const std::string s = chan(src), d = chan(dst);
        vstring a = vs(from), b = vs(to), c = vs(orcpt);
        log_queue_entry(s.c_str(), d.c_str(), action, &a, &b, &c, save, &queue_, &strings_);
        // The first entry of the queue carries a pointer to the last one, and that is the entry
        // just added. The returned pointer is good until make() or a dispose call hands the entry
        // back.
        return queue_->last;
    }
    // The text is copied into the same pool that the queue uses, so it is released together with
    // the entry. It must be called between entry() and make().
    void set_seg(segstring *seg, const std::string &text) {
        vstring v = vs(text);
        copysegstring(seg, &strings_, &v);
    }
    // With save false the call updates the counters but writes no record and opens no file. With a
    // header, its lines follow the records. On return stamp_ holds the time stamp used, unless
    // there was nothing to do.
    bool make(bool save = true, he_line_buffer **header = nullptr) {
        vstring id = vs(message_id_), file = vs(filename_), user = vs(username_),
                sys = vs(source_system_);
        return log_make_entries(&queue_, &strings_, header, size_, sensitivity_, &stamp_, &id,
                                &file, &user, &sys, &misc_, save);
    }
    std::vector<std::string> written() const { return lines_of(log_file_); }
    // The counters of a channel in the section (null when it has no node).
    log_channel_cstats *counts(const std::string &name) {
        // The false asks for a lookup without creating a node, so asking about a channel does not
        // change the section. Results below 2 are not channel nodes and are turned into null.
        const int32_t n = log_channel_data_insert(chan(name).c_str(), false);
        return n >= 2 ? &log_channel_tree(log_channel_data)[n].info.cstats : nullptr;
    }
    // Counter tests call this before queuing anything, since the counters live in the section that
    // it sets up. A test that checks only the written lines can do without it.
    void sections() {
        int32_t err = 0;
        ASSERT_EQ(log_init(true, 0, &err), 1);
    }

    std::string log_file_;
    log_entry_type *queue_ = nullptr;
    vstringl *strings_ = nullptr;
    log_misc misc_{};
    vstring stamp_{};
    int32_t size_ = 3, sensitivity_ = 2;
    std::string message_id_ = "<m1>", filename_ = "f.txt", username_ = "us",
                source_system_ = "sys";
    os_syslog_routine old_syslog_ = nullptr;
};

// Settings of a table row: applied through the control call, as the start-up does.
struct settings {
    // The rows below show three formats: 1 writes plain texts, 2 writes an empty return address as
    // <>, and 3 puts the length and a colon before each text, as in 3:a@x.
    int32_t format = 1;
    bool node = false, process = false, filename = false, notary = false, message_id = false,
         envelope_id = false, username = false, sensitivity = false, priority = false,
         filter = false;
    int32_t intermediate = 0, connection = 0;
};

// The two arrays are upper bounds of the size and delay classes, in ascending order. A size of 7
// lies above 2 and within 10, so it falls in the second class, bin[1]. The counter test relies on
// these bounds.
void apply(const settings &s) {
    const int32_t sizes[5] = {2, 10, 50, 100, 500};
    const int32_t delays[5] = {60, 600, 6000, 60000, 600000};
    log_format_control(s.format, 1000, 2000, false, s.node, s.process, s.filename,
                       s.intermediate, s.notary, s.message_id, s.envelope_id, s.username,
                       s.connection, s.sensitivity, s.priority, s.filter, sizes, delays, false,
                       0, 0, 5, 100);
}

TEST_F(Records, TableOfSettingsAndEntriesGivesExactLines) {
    struct row {
        const char *what;
        settings s;
        std::function<void(Records *)> queue;
        std::string line; // after the prefix
    };
    // The settings build on one another by copying: counted changes the format alone, while all
    // and filter_only start from counted. A change to counted therefore reaches the rows of all
    // three.
    settings counted;
    counted.format = 3;
    settings all = counted;
    all.notary = all.filename = all.envelope_id = all.message_id = all.username = true;
    all.sensitivity = all.priority = all.filter = true;
    all.connection = 1 | 32 | 64;
    all.intermediate = 3;
    settings filter_only = counted;
    filter_only.filter = true;
    settings original_filter;
    original_filter.filter = true;
    const std::vector<row> rows = {
        {"original", {}, [](Records *t) { t->entry("tcp_local", "l", 'E', "a@x", "b@y"); },
         "tcp_local    l            E 3 a@x rfc822; b@y "},
        {"one letter and twenty characters", {},
         [](Records *t) { t->entry("l", "abcdefghijklmnopqrst", 'e', "a@x", "b@y"); },
         "l            abcdefghijklmnopqrst E 3 a@x rfc822; b@y "},
        {"sasl and tls",
         {},
         [](Records *t) {
             // The two flags together append A and S to the action letter, and the lower-case d is
             // written as a capital, giving DAS. The empty destination still takes its full width
             // of blanks.
             t->misc_.saslused = t->misc_.tlsused = true;
             t->entry("tcp_local", "", 'd', "a@x", "b@y");
         },
         "tcp_local                 DAS 3 a@x rfc822; b@y "},
        {"counted", counted,
         [](Records *t) {
             // The queue is gone after make(), so fields that log_queue_entry does not take must
             // be filled in here, while the entry is still queued.
             log_entry_type *e = t->entry("l", "tcp", 'D', "a@x", "b@y");
             t->set_seg(&e->diag, "hello");
         },
         "l            tcp          D 3 3:a@x 7:rfc822; 3:b@y 5:hello"},
        {"counted, empty diagnostic", counted,
         [](Records *t) { t->entry("l", "tcp", 'D', "", "b@y"); },
         "l            tcp          D 3 0: 7:rfc822; 3:b@y 0:"},
        {"counted filter", filter_only,
         [](Records *t) {
             // The filter is written in quotes and the count includes them: sieve has five
             // letters, so the field reads 7:'sieve'. The 0: after it is the empty diagnostic.
             log_entry_type *e = t->entry("l", "tcp", 'D', "a@x", "b@y");
             t->set_seg(&e->filter, "sieve");
         },
         "l            tcp          D 3 3:a@x 7:rfc822; 3:b@y 7:'sieve' 0:"},
        {"one-letter filter, original format", original_filter,
         [](Records *t) {
             log_entry_type *e = t->entry("l", "tcp", 'D', "a@x", "b@y");
             t->set_seg(&e->filter, "x");
         },
         "l            tcp          D 3 a@x rfc822; b@y 'x' "},
        {"every optional field in order", all,
         [](Records *t) {
             // Priority, envelope id, transport and application texts belong to the whole call and
             // go into misc_. The receiver texts, filter, diagnostic and receipts belong to the
             // single entry.
             t->misc_.priority = 4;
             t->misc_.envelopeid = vs("env");
             t->misc_.transportinfo = vs("tr");
             t->misc_.applicationinfo = vs("ap");
             log_entry_type *e = t->entry("l", "tcp", 'D', "a@x", "b@y", "rfc822;o@x");
             t->set_seg(&e->interdest, "i@nt");
             t->set_seg(&e->initialdest, "in@t");
             t->set_seg(&e->filter, "x");
             t->set_seg(&e->diag, "dg");
             // Numbers are written without a length even in the counted format: this one appears
             // as a bare 6 between the recipient and the file name.
             e->delivery_receipts = 6;
         },
         "l            tcp          D 3 3:a@x 10:rfc822;o@x 3:b@y 6 5:f.txt 3:env 4:<m1> 2:us "
         "3:sys 2 4 4:i@nt 4:in@t 3:'x' 2:dg 2:tr 2:ap"},
        {"line breaks and NUL inside fields become blanks", counted,
         [](Records *t) {
             // Each unwanted character is replaced by one blank, not removed, so the length stays
             // 17: the carriage return and line feed give two blanks and the NUL gives one.
             log_entry_type *e = t->entry("l", "tcp", 'R', "a@x", "b@y");
             t->set_seg(&e->diag, std::string("550 no\r\nsuch\0user", 17));
         },
         "l            tcp          R 3 3:a@x 7:rfc822; 3:b@y 17:550 no  such user"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ::unlink(log_file_.c_str());
        // Removing the name does not end a stream that is still open: later records would go to
        // the removed file. Closing makes the next record open a new file under the same name.
        log_close_log_files();
        apply(r.s);
        // Must come before r.queue, because some rows fill misc_ themselves, and after the
        // previous row, whose flags and texts would otherwise show up in this one.
        misc_ = log_misc{};
        r.queue(this);
        ASSERT_TRUE(make());
        EXPECT_EQ(std::string(stamp_.body, static_cast<size_t>(stamp_.length)), STAMP);
        const std::vector<std::string> got = written();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], STAMP + r.line);
        // A successful call releases both the entries and the pool and sets the caller's pointers
        // to null, so the next row starts on an empty queue.
        EXPECT_EQ(queue_, nullptr);
        EXPECT_EQ(strings_, nullptr);
        // Every record written parses back: time stamp and the fields after it.
        log_parse_data pd{};
        vstring reason;
        ASSERT_EQ(log_parse_entry(got[0].data(), static_cast<int32_t>(got[0].size()), &pd,
                                  &reason),
                  1);
        EXPECT_EQ(pd.timestamp.day, 7);
        EXPECT_EQ(pd.timestamp.hundredths, 42);
    }
}

TEST_F(Records, NodeAndProcessFieldsShareOneSequenceNumberPerCall) {
    settings s;
    s.node = s.process = true;
    apply(s);
    // Two entries go into the first call and one into the second. The first two records therefore
    // both carry .0 after the process, and the third carries .1. The counter then stands at 2, the
    // number for the next call.
    entry("l", "tcp", 'E', "a@x", "b@y");
    entry("l", "tcp", 'E', "a@x", "c@y");
    ASSERT_TRUE(make());
    entry("l", "tcp", 'E', "a@x", "d@y");
    ASSERT_TRUE(make());
    const std::string p = my_process();
    const std::vector<std::string> got = written();
    ASSERT_EQ(got.size(), 3u);
    // The node name is empty on this system; its blank is written all the same.
    const std::string first = std::string(STAMP) + " " + p + ".0 ";
    EXPECT_EQ(got[0].substr(0, first.size()), first);
    EXPECT_EQ(got[1].substr(0, first.size()), first);
    EXPECT_EQ(got[2].substr(0, first.size()), std::string(STAMP) + " " + p + ".1 ");
    EXPECT_EQ(log_sequence, 2);
    log_parse_data pd{};
    vstring reason;
    ASSERT_EQ(log_parse_entry(got[2].data(), static_cast<int32_t>(got[2].size()), &pd, &reason),
              1);
    // The stamp fills offsets 0 to 23. The empty node field sits at 24 with length 0, its blank
    // takes up that position, and the process field starts at 25.
    EXPECT_EQ(pd.node.offset, 24);
    EXPECT_EQ(pd.node.length, 0);
    EXPECT_EQ(pd.pid.offset, 25);
    EXPECT_EQ(got[2].substr(25, static_cast<size_t>(pd.pid.length)), p + ".1");
}

// Freed entries are handed out again: one queued after them carries none of their texts.
TEST_F(Records, ReusedEntriesStartClear) {
    settings all;
    all.intermediate = 3;
    all.filter = true;
    apply(all);
    // As many entries are queued after the release as before it, so a text left behind in any of
    // the three would appear in the records.
    for (int i = 0; i < 3; i++) {
        log_entry_type *e = entry("tcp_local", "l", 'D', "a@x", "b@y", "rfc822;o@x");
        set_seg(&e->diag, "old diagnostic");
        set_seg(&e->interdest, "i@old");
        set_seg(&e->initialdest, "in@old");
        set_seg(&e->filter, "oldfilter");
        e->delivery_receipts = 7;
    }
    log_dispose_entries(&queue_, &strings_);
    for (int i = 0; i < 3; i++) entry("tcp_local", "l", 'D', "c@x", "d@y");
    ASSERT_TRUE(make());
    const std::vector<std::string> got = written();
    ASSERT_EQ(got.size(), 3u);
    // Receiver fields that are switched on but empty still write their blank, which gives three
    // blanks after d@y. An empty filter is written as a pair of quotes, and the empty diagnostic
    // adds nothing.
    for (const std::string &line : got)
        EXPECT_EQ(line, std::string(STAMP) + "tcp_local    l            D 3 c@x rfc822; d@y   '' ");
}

// Freed queues of many sizes (around the pool's block of 128 entries and past a thousand),
// freed while another queue is alive: each queue keeps its own entries, in order, and nothing
// is lost or shared.
TEST_F(Records, FreedQueuesOfAnySizeAreReusedWithoutSharingEntries) {
    // The index in each recipient makes the entries distinguishable, so check() can notice one
    // that is missing, out of order or taken from another queue. The tag tells the queues apart.
    auto fill = [](log_entry_type **q, vstringl **pool, int n, const std::string &tag) {
        vstring a = vs("a@x"), none = vs("");
        for (int i = 0; i < n; i++) {
            vstring b = vs(tag + std::to_string(i) + "@y");
            log_queue_entry("tcp_local", nullptr, 'D', &a, &b, &none, true, q, pool);
        }
    };
    // Follows the next pointers and compares each recipient with the text expected at that
    // position. The count held in the first entry must agree with the number walked; an empty
    // queue has no first entry to ask.
    auto check = [](const log_entry_type *q, int n, const std::string &tag) {
        int i = 0;
        for (const log_entry_type *e = q; e != nullptr; e = e->next, i++) {
            vstring d;
            // The segment is appended to d, so the length has to start at zero.
            d.length = 0;
            segcatstring(&d, &e->dest);
            if (std::string(d.body, static_cast<size_t>(d.length)) != tag + std::to_string(i) + "@y") return false;
        }
        return i == n && (q == nullptr || q->queued == n);
    };
    log_entry_type *other = nullptr;
    vstringl *other_pool = nullptr;
    fill(&other, &other_pool, 700, "o");
    // The sizes fall just below, on and just above one block (127, 128, 129) and eight blocks
    // (1024, 1025). The order mixes small and large, so a refill is sometimes shorter and
    // sometimes longer than what was freed before it.
    for (int n : {1, 127, 128, 129, 1000, 1024, 1025, 3, 2000, 500, 600, 5000}) {
        SCOPED_TRACE(n);
        fill(&queue_, &strings_, n, "q");
        ASSERT_TRUE(check(queue_, n, "q"));
        log_dispose_entries(&queue_, &strings_);
        EXPECT_EQ(queue_, nullptr);
        // The queue kept alive meanwhile is intact.
        ASSERT_TRUE(check(other, 700, "o"));
    }
    log_dispose_entries(&other, &other_pool);
    // 1500 is more than the 700 entries just released, so this queue cannot be built from its own
    // old entries alone.
    fill(&other, &other_pool, 1500, "p");
    EXPECT_TRUE(check(other, 1500, "p"));
    log_dispose_entries(&other, &other_pool);
}

TEST_F(Records, QueuedTextsOfChannelsAndAddresses) {
    struct row {
        const char *what;
        int32_t format;
        const char *local_host;
        std::string from, orcpt;
        std::string fields; // source, ORCPT and recipient as written
    };
    // In xtext a character that needs escaping becomes a plus sign and two hex digits: + gives
    // +2B, = gives +3D and a quote gives +22. The semicolon inside the quoted local part is not
    // taken as the end of an address type, so rfc822 is still put in front.
    const std::vector<row> rows = {
        {"nonnull empty return address", 2, "", "", "", "<> rfc822; b@y"},
        {"original empty return address", 1, "", "", "", " rfc822; b@y"},
        {"local host for bare names", 1, "h.example", "", "bare",
         "@h.example rfc822;bare@h.example b@y"},
        {"ORCPT xtext", 1, "", "a@x", "a+b=c@x", "a@x rfc822;a+2Bb+3Dc@x b@y"},
        {"ORCPT keeps its own type", 1, "", "a@x", "rfc822;u@h", "a@x rfc822;u@h b@y"},
        {"ORCPT of a quoted local part", 1, "", "a@x", "\"x;y\"@h", "a@x rfc822;+22x;y+22@h b@y"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ::unlink(log_file_.c_str());
        log_close_log_files();
        settings s;
        s.format = r.format;
        apply(s);
        vstring host = vs(r.local_host);
        // Set for every row, also when empty, so that the host name of an earlier row is not added
        // to the bare addresses of a later one.
        log_local_control(&host);
        // The tab inside the name and the control character at its end are both written as blanks;
        // the second merges with the padding of the field.
        entry("tc\tp\x01", "l", 'E', r.from, "b@y", r.orcpt);
        ASSERT_TRUE(make());
        const std::vector<std::string> got = written();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], std::string(STAMP) + "tc p         l            E 3 " + r.fields + " ");
    }
}

// Entries of one queue may share the pool's slice of an equal return address or empty ORCPT:
// texts that change, come back, differ in one byte or in length, and entries that run over
// several pool nodes are each written as queued.
TEST_F(Records, RepeatedTextsOfAQueueAreWrittenAsQueued) {
    settings s;
    s.format = 1;
    apply(s);
    const std::vector<std::string> froms = {"joe@example.com", "joe@example.com", "ann@example.com",
                                            "joe@example.com", "jOe@example.com", "joe@example.co",
                                            "",                "joe@example.com"};
    std::vector<std::string> want;
    for (int i = 0; i < 40; i++) {
        const std::string &from = froms[static_cast<size_t>(i) % froms.size()];
        // Every third entry has an ORCPT. As 3 and 8 share no factor, the first 24 entries already
        // pair each address of the list with both an empty and a filled ORCPT.
        const std::string orcpt = i % 3 == 0 ? "o" + std::to_string(i) + "@x" : "";
        const std::string to = "r" + std::to_string(i) + "@y";
        entry("tcp_local", "l", 'E', from, to, orcpt);
        want.push_back(std::string(STAMP) + "tcp_local    l            E 3 " + from + " rfc822;" + orcpt +
                       " " + to + " ");
    }
    ASSERT_TRUE(make());
    EXPECT_EQ(written(), want);
}

TEST_F(Records, ANullChannelNameGivesABlankField) {
    vstring a = vs("a@x"), b = vs("b@y"), none = vs("");
    // Calls the routine directly, because entry() takes strings and cannot pass a null name. Both
    // entries stay queued and are released by TearDown.
    log_queue_entry(nullptr, chan("l").c_str(), 'E', &a, &b, &none, true, &queue_, &strings_);
    log_queue_entry(chan("l").c_str(), nullptr, 'E', &a, &b, &none, true, &queue_, &strings_);
    // The channel fields are filled with blanks to their full size and have no terminator, so they
    // are compared by size and not as C strings.
    const std::string blank(sizeof(ch_chancode), ' ');
    EXPECT_EQ(std::string(queue_->source_channel, sizeof(ch_chancode)), blank);
    EXPECT_EQ(std::string(queue_->last->dest_channel, sizeof(ch_chancode)), blank);
    EXPECT_EQ(std::string(queue_->last->source_channel, 2), "l ");
}

// A channel given as its whole field, as the queue reader keeps it: the name runs to the first
// NUL or to the field's end, and its blanks and control characters become blanks.
TEST_F(Records, AWholeChannelFieldGivesTheBlankPaddedName) {
    struct row {
        std::string field; // 32 bytes
        std::string want;
    };
    const std::string blanks(sizeof(ch_chancode), ' ');
    // The text must not be longer than the field: the subtraction is unsigned, and a longer text
    // would ask for a huge number of blanks and throw.
    auto pad = [&](std::string s) { return s.append(sizeof(ch_chancode) - s.size(), ' '); };
    const std::string full = "abcdefghijklmnopqrstuvwxyz012345";
    // The NULs at positions 0, 3, 15, 16 and 31 put the end of the name at the start, inside and
    // at the very end of the field, and on both sides of its middle. Bytes after the NUL must not
    // show. 0x1f becomes a blank, while 0x21, 0x7f and 0xe9 are kept.
    const std::vector<row> rows = {
        {pad("tcp_local"), pad("tcp_local")},
        {full, full},
        {std::string("tcp", 3) + '\0' + std::string(28, 'x'), pad("tcp")},
        {std::string(1, '\0') + std::string(31, 'x'), blanks},
        {full.substr(0, 15) + '\0' + full.substr(16), pad(full.substr(0, 15))},
        {full.substr(0, 16) + '\0' + full.substr(17), pad(full.substr(0, 16))},
        {full.substr(0, 31) + '\0', pad(full.substr(0, 31))},
        {pad("t\tc\x01p\x7f\xe9"), pad("t c p\x7f\xe9")},
        {std::string(16, 'a') + "\x1f\x20\x21" + std::string(13, 'b'),
         std::string(16, 'a') + "  !" + std::string(13, 'b')},
    };
    vstring a = vs("a@x"), b = vs("b@y"), none = vs("");
    for (const row &r : rows) {
        ASSERT_EQ(r.field.size(), sizeof(ch_chancode));
        ch_chancode field;
        // Copied by size because a full name has no terminator and the field has no room for one.
        // The size check above keeps the copy from reading past the end of the row's string.
        std::memcpy(field, r.field.data(), sizeof field);
        log_queue_entry_field(field, nullptr, 'D', &a, &b, &none, true, &queue_, &strings_);
        const log_entry_type *e = queue_->last;
        EXPECT_EQ(std::string(e->source_channel, sizeof(ch_chancode)), r.want) << r.field;
        EXPECT_EQ(std::string(e->dest_channel, sizeof(ch_chancode)), blanks);
        // The same name given as a C string gives the same field.
        const std::string name = r.field.substr(0, r.field.find('\0'));
        // For a field without a NUL, find gives npos and substr then takes all 32 characters, so
        // the full name is tried this way as well.
        log_queue_entry(name.c_str(), nullptr, 'D', &a, &b, &none, true, &queue_, &strings_);
        EXPECT_EQ(std::string(queue_->last->source_channel, sizeof(ch_chancode)), r.want) << r.field;
    }
}

TEST_F(Records, AnEmptyQueueWithoutHeaderChangesNothing) {
    stamp_ = vs("untouched");
    EXPECT_TRUE(make());
    EXPECT_EQ(std::string(stamp_.body, 9), "untouched");
    // A nonzero answer means that the file does not exist: the call did not even open the log.
    EXPECT_NE(access(log_file_.c_str(), F_OK), 0);
}

TEST_F(Records, HeaderLinesFollowTheRecordsTrimmedByTheOptionFile) {
    orve_test::write_file(table_ + "/log_header.opt", "Received: MAXIMUM=0\n");
    he_header h;
    he_init_header(h);
    he_state *st = nullptr;
    const std::string text = "Received: from x\nSubject: 100% sure\nTo: b@y\n\n";
    // The blank line at the end of the text closes the header. The parsing state can then be
    // disposed of, while h itself lives on and is passed to four calls, none of which consumes it.
    he_push_header(&st, h, text.data(), static_cast<int32_t>(text.size()), nullptr);
    he_dispose_state(&st);
    entry("l", "tcp", 'E', "a@x", "b@y");
    ASSERT_TRUE(make(true, h));
    std::vector<std::string> got = written();
    // One record and two header lines: Received is dropped by its maximum of 0.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], std::string(STAMP) + "> Subject: 100% sure");
    EXPECT_EQ(got[2], std::string(STAMP) + "> To: b@y");
    EXPECT_TRUE(syslog_lines.empty());

    // Only to the system log when the setting is negative; records too.
    log_messages_syslog = -3;
    entry("l", "tcp", 'E', "a@x", "b@y");
    ASSERT_TRUE(make(true, h));
    EXPECT_EQ(written().size(), 3u);
    ASSERT_EQ(syslog_lines.size(), 3u);
    // The system-log priority is the setting without its sign: -3 sends at priority 3. The file
    // keeps its three lines from the first call.
    EXPECT_EQ(syslog_lines[0].first, 3);
    EXPECT_EQ(syslog_lines[1].second, std::string("%ORVE-W-") + STAMP + "> Subject: 100%% sure");

    // A positive setting copies the records only.
    syslog_lines.clear();
    log_messages_syslog = 2;
    entry("l", "tcp", 'E', "a@x", "b@y");
    ASSERT_TRUE(make(true, h));
    // The record and both header lines were added to the file, 3 + 3, while the system log
    // received the record alone.
    EXPECT_EQ(written().size(), 6u);
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].first, 2);

    // Header lines that cannot be written make the call fail, without an operator notice.
    log_messages_syslog = 0;
    log_sndopr = true;
    syslog_lines.clear();
    log_close_log_files();
    // Opening /dev/full works but writing to it fails for lack of space. The queue is empty at
    // this point, so the header lines are the one thing the call has to write.
    tailor({"ORVE_PRIMARY_LOG=/dev/full"});
    EXPECT_FALSE(make(true, h));
    EXPECT_TRUE(syslog_lines.empty());
    he_dispose_header(h);
}

TEST_F(Records, SystemLogCopiesDoubleThePercentsAndSkipLongLines) {
    log_messages_syslog = 4;
    log_entry_type *e = entry("l", "tcp", 'D', "a@x", "b@y");
    set_seg(&e->diag, "50% done");
    ASSERT_TRUE(make());
    ASSERT_EQ(written().size(), 1u);
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].first, 4);
    EXPECT_EQ(syslog_lines[0].second,
              std::string("%ORVE-W-") + STAMP + "l            tcp          D 3 a@x rfc822; b@y 50%% done");

    // A line of 1024 characters once doubled is sent; one of 1025 is not. The record: 70
    // characters up to the recipient and its blank, message id, user name, and a diagnostic of
    // 200 percent signs and 50 letters.
    log_message_id = log_username = true;
    // The first round gives 70 + 252 + 252 + 250 = 824 characters, counting a blank after the
    // message id and the user name. Doubling 200 percent signs makes 1024. The second round adds
    // one letter to the message id and gets 1025.
    for (int extra : {0, 1}) {
        syslog_lines.clear();
        e = entry("l", "tcp", 'D', "a@x", "b@y");
        set_seg(&e->diag, std::string(200, '%') + std::string(50, 'x'));
        message_id_ = std::string(static_cast<size_t>(251 + extra), 'm');
        username_ = std::string(251, 'u');
        ASSERT_TRUE(make());
        EXPECT_EQ(written().back().size(), static_cast<size_t>(824 + extra));
        EXPECT_EQ(syslog_lines.size(), extra == 0 ? 1u : 0u) << extra;
        if (extra == 0) {
            // The eight characters of the %ORVE-W- prefix come on top and do not count towards the
            // limit of 1024.
            EXPECT_EQ(syslog_lines[0].second.size(), 8u + 1024u);
        }
    }
    // One line from the first part and two from the loop: the line left out of the system log
    // still goes to the file.
    EXPECT_EQ(written().size(), 3u);
}

TEST_F(Records, CounterRulesPerLetter) {
    sections();
    apply({});
    size_ = 7;
    misc_.message_start_time = static_cast<int32_t>(STAMP_TIME - 65);
    // A file name whose last part begins with ZZ, in either case, marks a first delivery attempt.
    // The row below with Z901.00 shows a name that does not.
    filename_ = "/q/tcp/ZZ0123.00";
    // Two recipients delivered from one channel: one message, its size once.
    entry("tcp", "", 'D', "a@x", "b@y");
    entry("tcp", "", 'd', "a@x", "c@y");
    ASSERT_TRUE(make(false));
    log_channel_cstats *c = counts("tcp");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->deliveredrecipients, 2);
    EXPECT_EQ(c->deliveredmessages, 1);
    EXPECT_EQ(c->deliveredvolume, 7);
    EXPECT_EQ(c->deliveredfirstmessages, 1);
    // The section began empty and nothing was enqueued before these deliveries, so the stored
    // counters go below zero. They are signed and are not held at zero.
    EXPECT_EQ(c->storedrecipients, -2);
    EXPECT_EQ(c->storedmessages, -1);
    EXPECT_EQ(c->storedvolume, -7);
    EXPECT_EQ(c->deliveredqueuecount, 1);
    EXPECT_EQ(c->deliveredqueuetime, 65);
    EXPECT_EQ(c->deliveredfirstqueuecount, 1);
    // Size 7 is in the second class (2 < 7 <= 10), 65 seconds in the second (60 < 65 <= 600).
    EXPECT_EQ(c->deliveredvolumebins.bin[1], 1);
    EXPECT_EQ(c->deliveredqueuecountbins.bin[1], 1);
    // The count bins go up by one per message, while the time bins add up the seconds, hence 1 in
    // the former and 65 in the latter.
    EXPECT_EQ(c->deliveredqueuetimebins.bin[1], 65);
    EXPECT_EQ(c->deliveredfirstqueuecountbins.bin[1], 1);
    EXPECT_EQ(c->deliveredfirstqueuetimebins.bin[1], 65);
    EXPECT_EQ(c->lastoutbound, static_cast<int32_t>(STAMP_TIME));
    EXPECT_NE(access(log_file_.c_str(), F_OK), 0) << "save false opens no file";

    // An enqueue from a channel to itself counts both sides and one stored message.
    entry("l", "l", 'E', "a@x", "b@y");
    ASSERT_TRUE(make());
    c = counts("l");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->submittedrecipients, 1);
    EXPECT_EQ(c->submittedmessages, 1);
    EXPECT_EQ(c->submittedvolume, 7);
    EXPECT_EQ(c->receivedrecipients, 1);
    EXPECT_EQ(c->receivedmessages, 1);
    EXPECT_EQ(c->storedmessages, 1);
    EXPECT_EQ(c->storedrecipients, 1);
    EXPECT_EQ(c->storedvolume, 7);
    EXPECT_EQ(c->lastinbound, static_cast<int32_t>(STAMP_TIME));

    // Each row uses a channel of its own, so its counters start from zero and the expected values
    // are the effect of one single entry.
    struct row {
        std::string channel, filename;
        char letter;
        int32_t start;
        int first, failed, rejected, attempted, stored, queuecount;
    };
    const std::vector<row> rows = {
        {"c1", "zz01.00", 'D', 0, 1, 0, 0, 0, -1, 0},       // no start time: no queue time
        {"c2", "/a/Z901.00", 'D', 1, 0, 0, 0, 0, -1, 1},    // not a first attempt
        {"c3", "Z", 'r', 1, 0, 1, 0, 0, -1, 1},             // a failure leaves the queue
        {"c4", "zz", 'J', 1, 0, 0, 1, 0, 0, 0},             // a refusal never was queued
        {"c5", "zz", 'Q', 1, 0, 0, 0, 1, 0, 0},             // an attempt stays queued
        {"c6", "zz", 'z', 1, 0, 0, 0, 1, -1, 1},            // moved into a new copy
        {"c7", "zz", 'K', 1, 0, 0, 0, 0, 0, 0},             // passed over: nothing
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.channel);
        filename_ = r.filename;
        // The row's start is a yes or no: nonzero stands for a message ten seconds old, zero for
        // an unknown start time.
        misc_.message_start_time = r.start != 0 ? static_cast<int32_t>(STAMP_TIME - 10) : 0;
        entry(r.channel, "", r.letter, "a@x", "b@y");
        ASSERT_TRUE(make(false));
        c = counts(r.channel);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->deliveredfirstmessages, r.first);
        EXPECT_EQ(c->failedrecipients, r.failed);
        EXPECT_EQ(c->rejectedrecipients, r.rejected);
        EXPECT_EQ(c->attemptedrecipients, r.attempted);
        EXPECT_EQ(c->storedmessages, r.stored);
        EXPECT_EQ(c->deliveredqueuecount, r.queuecount);
    }

    // The caller's size at the bottom of its range comes off the stored volume as a wrapping
    // 32-bit word.
    size_ = INT32_MIN;
    entry("c8", "", 'D', "a@x", "b@y");
    ASSERT_TRUE(make(false));
    // Taking -2147483648 from 0 would give 2147483648, which does not fit in 32 bits and wraps
    // back to -2147483648. Both volumes therefore end on the same value, though one was subtracted
    // and the other added.
    EXPECT_EQ(counts("c8")->storedvolume, INT32_MIN);
    EXPECT_EQ(counts("c8")->deliveredvolume, INT32_MIN);
}

TEST_F(Records, ManyChannelsInOneCallAreAllWrittenAndTheKnownOnesCounted) {
    sections();
    // 257 names are more than the 255 channels the section can hold, so the last two find no node.
    // Their records must be written all the same.
    for (int i = 0; i < 257; i++) entry("c" + std::to_string(i), "", 'J', "a@x", "b@y");
    ASSERT_TRUE(make());
    EXPECT_EQ(written().size(), 257u);
    // The section holds 255 channels; each of them has its one refusal.
    for (int i = 0; i < 255; i++) {
        log_channel_cstats *c = counts("c" + std::to_string(i));
        ASSERT_NE(c, nullptr) << i;
        ASSERT_EQ(c->rejectedrecipients, 1) << i;
    }
    EXPECT_EQ(counts("c255"), nullptr);
    EXPECT_EQ(counts("c256"), nullptr);
}

TEST_F(Records, TheCallsChannelTableHoldsTwoHundredFiftySixChannels) {
    // A channel that the section already holds, named as the 257th channel of one call: the
    // call's table is full, so its entry is written but counts nothing; a channel that the
    // table holds still counts when it comes again after that.
    sections();
    // Created in advance so that the channel certainly has a node; if its counters stay at zero,
    // that cannot be put down to a full section.
    ASSERT_GE(log_channel_data_insert(chan("known").c_str(), true), 2);
    for (int i = 0; i < 256; i++) entry("c" + std::to_string(i), "", 'J', "a@x", "b@y");
    entry("known", "", 'J', "a@x", "b@y");
    entry("c0", "", 'J', "a@x", "b@y");
    ASSERT_TRUE(make());
    const std::vector<std::string> lines = written();
    ASSERT_EQ(lines.size(), 258u);
    // The channel field is 12 characters wide with a blank after it, hence 13 beyond the stamp.
    EXPECT_EQ(lines[256].substr(0, std::strlen(STAMP) + 13), std::string(STAMP) + "known        ");
    EXPECT_EQ(counts("known")->rejectedrecipients, 0);
    EXPECT_EQ(counts("known")->rejectedmessages, 0);
    // Both refusals of c0 came in one call, so they count as two recipients but one message.
    EXPECT_EQ(counts("c0")->rejectedrecipients, 2);
    EXPECT_EQ(counts("c0")->rejectedmessages, 1);
}

TEST_F(Records, FailedOpenOrWriteStillCountsAndReportsOnce) {
    sections();
    apply({});
    log_sndopr = true;
    log_sndopr_priority = 6;
    // The directory does not exist, so the log cannot be opened. The failure is at the open here
    // and at the write in the second half, and each has its own notice.
    tailor({"ORVE_PRIMARY_LOG=" + path("no/such/dir/mail.log")});
    entry("tcp", "", 'D', "a@x", "b@y");
    EXPECT_FALSE(make());
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].first, 6);
    EXPECT_EQ(syslog_lines[0].second.rfind("%ORVE-W-LOGOPENFAIL, Cannot open ORVE log file: ", 0),
              0u);
    // Counting does not depend on the log file: the delivery is counted although its record was
    // lost.
    EXPECT_EQ(counts("tcp")->deliveredrecipients, 1);

    syslog_lines.clear();
    tailor({"ORVE_PRIMARY_LOG=/dev/full"});
    entry("tcp", "", 'D', "a@x", "b@y");
    entry("tcp", "", 'D', "a@x", "c@y");
    EXPECT_FALSE(make());
    // Two records were lost in this call but one notice is sent, so a full disk does not produce a
    // notice for every entry.
    ASSERT_EQ(syslog_lines.size(), 1u);
    EXPECT_EQ(syslog_lines[0].second.rfind("%ORVE-W-ERRMAKELOG, Error making log entries: ", 0),
              0u);
    // One recipient from the failed open plus two from the failed writes.
    EXPECT_EQ(counts("tcp")->deliveredrecipients, 3);
}

TEST_F(Records, AStuckNodeLockLosesThatChannelsCountsOnly) {
    sections();
    orve_test::install_fast_sleep();
    // Both channels get their node and a first count of 1 while no lock is held, so the later
    // values tell which of them missed the second round.
    entry("a", "", 'D', "a@x", "b@y");
    ASSERT_TRUE(make(false));
    entry("b", "", 'D', "a@x", "b@y");
    ASSERT_TRUE(make(false));
    const int32_t na = log_channel_data_insert(chan("a").c_str(), false);
    // Marks the node as locked by hand. Nobody will release it, so the call has to give up on this
    // node after waiting.
    log_channel_tree(log_channel_data)[na].lock = 1;
    capture_trace();
    log_debug = true;
    entry("a", "", 'D', "a@x", "b@y");
    entry("b", "", 'D', "a@x", "b@y");
    // The call still succeeds and writes both records. A lock that cannot be had costs counts, and
    // is reported through the frustration counter and the trace.
    ASSERT_TRUE(make());
    EXPECT_EQ(written().size(), 2u);
    EXPECT_EQ(log_channel_frustration, 1);
    EXPECT_EQ(counts("a")->deliveredrecipients, 1);
    EXPECT_EQ(counts("b")->deliveredrecipients, 2);
    char expect[80];
    snprintf(expect, sizeof expect, "Error channel lock 0x%08x in log_make_entries\n",
             log_trace_address(&log_channel_tree(log_channel_data)[na].lock));
    EXPECT_NE(trace_text().find(expect), std::string::npos);
    // Both delivered records had no start time: no queue time is traced as known.
    EXPECT_NE(trace_text().find("queue time = -1\n"), std::string::npos);
}

TEST_F(Records, ForkedWritersGiveExactTotals) {
    // The section has to exist before the forks, so that the children update the same counters
    // that the parent reads at the end.
    sections();
    constexpr int processes = 5, calls = 200;
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; p++) {
        // Output still buffered in the parent would be copied into the child and could appear
        // twice.
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            os_environment.centi_sleep_routine = nullptr;
            // Queue and pool are the child's own; the channel section is what the processes share.
            log_entry_type *q = nullptr;
            vstringl *strings = nullptr;
            vstring a = vs("a@x"), b = vs("b@y"), c = vs(""), empty = vs(""), ts;
            log_misc m{};
            for (int i = 0; i < calls; i++) {
                const std::string src = chan("in" + std::to_string(i % 3));
                // The source depends on i alone, so the processes meet on the same source nodes.
                // Adding p makes them start on different destinations, which varies the pairs of
                // nodes in use at the same time.
                const std::string dst = chan("out" + std::to_string((i + p) % 4));
                log_queue_entry(src.c_str(), dst.c_str(), 'E', &a, &b, &c, true, &q, &strings);
                log_queue_entry(src.c_str(), dst.c_str(), 'E', &a, &b, &c, true, &q, &strings);
                log_make_entries(&q, &strings, nullptr, 1, 0, &ts, &empty, &empty, &empty,
                                 &empty, &m, false);
            }
            // A nonzero status tells the parent that a lock was given up and counts were lost.
            // _exit leaves without running the exit handlers and buffers inherited from the
            // parent.
            _exit(log_channel_frustration == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    long submitted = 0, received = 0, stored = 0;
    for (int i = 0; i < 3; i++) submitted += counts("in" + std::to_string(i))->submittedrecipients;
    for (int i = 0; i < 4; i++) {
        received += counts("out" + std::to_string(i))->receivedrecipients;
        stored += counts("out" + std::to_string(i))->storedmessages;
    }
    // Five processes make 200 calls with two entries each, 2000 recipients in all. The two entries
    // of a call form one message, so 1000 messages are stored.
    EXPECT_EQ(submitted, 2L * processes * calls);
    EXPECT_EQ(received, 2L * processes * calls);
    EXPECT_EQ(stored, 1L * processes * calls);
}

// Records of one second share a time conversion; a TZ changed in between still shows in the
// very next stamp, and a new second is converted afresh.
TEST_F(Records, TimeStampFollowsTimeZoneChangesWithinOneSecond) {
    struct step {
        const char *tz;
        time_t at;
        const char *stamp;
    };
    // In POSIX notation the number is what is added to local time to reach UTC: EST5 turns 09:05
    // into 04:05 and JST-9 turns it into 18:05. The repeated EST5 step has neither a new zone nor
    // a new second.
    const step steps[] = {
        {"UTC", STAMP_TIME, "07-Mar-2004 09:05:31.42 "},
        {"EST5", STAMP_TIME, "07-Mar-2004 04:05:31.42 "},
        {"EST5", STAMP_TIME, "07-Mar-2004 04:05:31.42 "},
        {"JST-9", STAMP_TIME, "07-Mar-2004 18:05:31.42 "},
        {"JST-9", STAMP_TIME + 1, "07-Mar-2004 18:05:32.42 "},
        {"UTC", STAMP_TIME + 1, "07-Mar-2004 09:05:32.42 "},
        {"UTC", STAMP_TIME + 86400, "08-Mar-2004 09:05:31.42 "},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(std::string(s.tz) + " at " + std::to_string(s.at));
        setenv("TZ", s.tz, 1);
        tzset();
        fake_now = s.at;
        ::unlink(log_file_.c_str());
        log_close_log_files();
        entry("l", "tcp", 'D', "a@x", "b@y");
        ASSERT_TRUE(make());
        EXPECT_EQ(std::string(stamp_.body, static_cast<size_t>(stamp_.length)), s.stamp);
        const std::vector<std::string> got = written();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].substr(0, std::strlen(s.stamp)), s.stamp);
    }
    // The environment belongs to the whole process, so the zone is put back for whatever runs
    // next.
    setenv("TZ", "UTC", 1);
    tzset();
}

} // namespace
