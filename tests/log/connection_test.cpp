// Connection records: exact lines for a table of settings and arguments, the prefix rules,
// and the association counters and table that follow O, C, X and Y records.
#include "log_fixture.h"

#include "core/vstring.h"
#include "log/connection.h"
#include "log/records.h"
#include "os/osmsg.h"
#include "os/progutil.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

using log_test::chan;

// The stamp renders the seconds from STAMP_TIME and the hundredths from stamp_clock, so 31 and 42
// become "31.42". Change the constants and the 42 together, as the exact-line checks compare all
// of them.
constexpr time_t STAMP_TIME = 1078650331; // 07-Mar-2004 09:05:31 UTC
constexpr const char *STAMP = "07-Mar-2004 09:05:31.42 ";
// Gives the logger a frozen time, which makes whole lines comparable. Hundredths are stored only
// when the caller passes a place for them.
time_t stamp_clock(int *hundredths) {
    if (hundredths != nullptr) *hundredths = 42;
    return STAMP_TIME;
}

// Holds what capture received since the last clear. Tests clear it midway so that a check sees
// only the notices of the following records.
std::vector<std::string> notices;
void capture(int, const char *text) { notices.emplace_back(text); }

vstring vs(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}
// Takes exactly length bytes and looks for no terminator, so a NUL inside the value would be kept.
std::string str(const vstring &v) { return std::string(v.body, static_cast<size_t>(v.length)); }

class Connections : public log_test::LogTest {
  protected:
    // TZ is set and tzset called before any record is made, so local time equals UTC and STAMP
    // holds on any host. The previous system log routine is kept in old_ because TearDown has to
    // put it back.
    void SetUp() override {
        LogTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        log_file_ = path("mail.log");
        unsetenv("ORVE_PRIMARY_LOG");
        tailor({"ORVE_PRIMARY_LOG=" + log_file_,
                "ORVE_PRIMARY_CONNECTION_LOG=" + path("conn.log")});
        log_set_clock(stamp_clock);
        notices.clear();
        old_ = os_set_syslog_routine(capture);
    }
    void TearDown() override {
        os_set_syslog_routine(old_);
        LogTest::TearDown();
    }
    // Makes one record from plain strings and returns what log_connection_info returns. The prefix
    // the logger built is left in stamp_, which tests read afterwards. The save flag comes last
    // because only one case turns it off.
    bool record(char action, const std::string &channel, bool outbound,
                const std::string &transport, const std::string &app = "SMTP",
                const std::string &id = "", const std::string &user = "",
                const std::string &diag = "", bool save = true) {
        vstring t = vs(transport), a = vs(app), i = vs(id), u = vs(user), d = vs(diag);
        const std::string c = chan(channel);
        return log_connection_info(action, c.c_str(), outbound, save, &t, &a, &stamp_, &i, &u,
                                   &d, nullptr);
    }
    // A file that does not exist gives an empty vector, just as an empty file does. Where the
    // difference matters, the caller has to test for the file itself.
    static std::vector<std::string> lines(const std::string &file) {
        std::ifstream in(file);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Needed before assoc or listed, which read the channel and association sections. It returns
    // void because ASSERT_EQ leaves the function without a value.
    void sections() {
        int32_t err = 0;
        ASSERT_EQ(log_init(true, 0, &err), 1);
    }
    // Finds the channel's node by inserting it again and returns a reference into the section
    // itself, so a caller can hold it and watch later records change the counters. Channel nodes
    // have index 2 or above; a lower result means no usable node.
    log_channel_astats &assoc(const std::string &channel) {
        const int32_t n = log_channel_data_insert(chan(channel).c_str(), false);
        EXPECT_GE(n, 2);
        return log_channel_tree(log_channel_data)[n].astats;
    }
    // The search starts at entry 1 and covers the whole table, so a name is found wherever a
    // deletion or a later open left it.
    bool listed(const std::string &name) {
        vstring v = vs(name);
        sy_tableindex at = 1;
        return sy_find(&v, log_association_data->name, LOG_ASSOCIATION_ENTRIES, sy_oldsym, &at,
                       LOG_ASSOCIATION_ENTRIES) == sy_success;
    }
    bool notice_has(const std::string &text) const {
        for (const std::string &n : notices)
            if (n.find(text) != std::string::npos) return true;
        return false;
    }

    std::string log_file_;
    vstring stamp_{};
    os_syslog_routine old_ = nullptr;
};

// The channel name is padded to 12 characters and followed by a blank, then + for inbound or - for
// outbound. A longer name is written whole, as the 20-character one shows. A lower-case action is
// logged in upper case, and empty trailing fields leave no gap. Format 3 puts a length before each
// field, so "a b" becomes "3:a b"; an empty transport is still written, as "0:", while an empty id
// is dropped.
TEST_F(Connections, RecordLines) {
    const std::string pad(12, ' ');
    struct row {
        int32_t format;
        char action;
        std::string channel;
        bool outbound;
        std::string transport, id, user, diag;
        std::string want;
    } rows[] = {
        {1, 'O', "tcp_local", false, "TCP|1.2.3.4|25", "", "", "",
         "tcp_local    +" + pad + "O TCP|1.2.3.4|25 SMTP"},
        {1, 'c', "tcp_channel_longname", true, "t", "", "", "",
         "tcp_channel_longname -" + pad + "C t SMTP"},
        {1, 'U', "l", false, "t", "<id@x>", "fred", "ok",
         "l            +" + pad + "U t SMTP <id@x> fred ok"},
        {1, 'Y', "l", true, "t", "", "", "550 no\r\nmore\0x",
         "l            -" + pad + "Y t SMTP 550 no  more x"},
        {3, 'O', "l", false, "a b", "", "joe", "",
         "l            +" + pad + "O 3:a b 4:SMTP 3:joe"},
        {3, 'T', "l", false, "", "", "", "", "l            +" + pad + "T 0: 4:SMTP"},
    };
    for (const row &r : rows) {
        // Each row starts with no log file. Without the close, a file still open from the row
        // before could take the new record after its name was removed.
        std::remove(log_file_.c_str());
        log_close_log_files();
        const int32_t zero[5] = {};
        log_format_control(r.format, 0, 0, false, false, false, false, 0, false, false, false,
                           false, 0, false, false, false, zero, zero, false, 0, 0, 0, 100);
        std::string diag = r.diag;
        // The table's literal loses everything from its NUL on when it turns into a string, so the
        // 14 bytes are built again with an explicit length. The carriage return, line feed and NUL
        // must each come out as one blank: "550 no  more x".
        if (r.action == 'Y') diag = std::string("550 no\r\nmore\0x", 14);
        ASSERT_TRUE(record(r.action, r.channel, r.outbound, r.transport, "SMTP", r.id, r.user,
                           diag));
        EXPECT_EQ(lines(log_file_), std::vector<std::string>{STAMP + r.want}) << r.want;
        EXPECT_EQ(str(stamp_), STAMP);
    }
}

TEST_F(Connections, PrefixAndSeparateFile) {
    const int32_t zero[5] = {};
    // LOG_NODE with the (empty) node name and LOG_PROCESS; connection records to their own file.
    log_format_control(1, 0, 0, false, true, true, false, 0, false, false, false, false, 0,
                       false, false, false, zero, zero, true, 0, 0, 0, 100);
    vstring process{};
    os_my_process(&process);
    // A record uses the current number and then advances it: the first is stamped 7, the unsaved
    // one 8, and 9 is left for the next.
    log_sequence = 7;
    ASSERT_TRUE(record('O', "tcp_local", false, "t"));
    const std::string prefix = STAMP + str(process) + ".7 ";
    EXPECT_EQ(str(stamp_), prefix);
    EXPECT_EQ(lines(path("conn.log")),
              std::vector<std::string>{prefix + "tcp_local    +" + std::string(12, ' ') +
                                       "O t SMTP"});
    // save false: no record, the prefix built all the same and the sequence advanced.
    EXPECT_TRUE(record('C', "tcp_local", false, "t", "SMTP", "", "", "", false));
    EXPECT_EQ(str(stamp_), STAMP + str(process) + ".8 ");
    EXPECT_EQ(log_sequence, 9);
    EXPECT_EQ(lines(path("conn.log")).size(), 1u);
    // With a separate connection file, the main log must not even be created. The stream test is
    // used because lines would not tell a missing file from an empty one.
    EXPECT_FALSE(std::ifstream(log_file_).good());
}

TEST_F(Connections, SystemLogCopies) {
    const int32_t zero[5] = {};
    log_format_control(1, 0, 0, false, false, false, false, 0, false, false, false, false, 0,
                       false, false, false, zero, zero, false, 0, -3, 0, 100);
    // The percent sign is doubled in the system log copy, as a printf-style format needs for a
    // literal one, so "100%" arrives as "100%%".
    ASSERT_TRUE(record('O', "tcp_local", false, "100%", "SMTP", "", "", "", true));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(std::string(STAMP) + "tcp_local    +" + std::string(12, ' ') +
                              "O 100%% SMTP"),
              std::string::npos)
        << notices[0];
    EXPECT_TRUE(lines(log_file_).empty()); // a negative setting sends the copy only
    // A positive setting sends the record both ways, giving one notice and one line in the file.
    log_connections_syslog = 2;
    notices.clear();
    ASSERT_TRUE(record('C', "tcp_local", false, "t"));
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(lines(log_file_).size(), 1u);
}

TEST_F(Connections, FailedOpenOrWriteStillCounts) {
    sections();
    // The directory does not exist, so the open fails. The association is counted and listed all
    // the same, because the connection exists whether or not its record could be written.
    tailor({"ORVE_PRIMARY_LOG=" + path("absent/dir/mail.log")});
    EXPECT_FALSE(record('O', "tcp_local", false, "t1"));
    EXPECT_EQ(assoc("tcp_local").currentinboundassocs, 1);
    EXPECT_TRUE(listed("t1"));
    // On Linux /dev/full opens normally and refuses writes for lack of space, which reaches the
    // write failure rather than the open failure.
    tailor({"ORVE_PRIMARY_LOG=/dev/full"});
    log_sndopr = true;
    notices.clear();
    EXPECT_FALSE(record('C', "tcp_local", false, "t1"));
    EXPECT_TRUE(notice_has("ERRMAKELOG, Error making log entries: "));
    EXPECT_EQ(assoc("tcp_local").currentinboundassocs, 0);
}

TEST_F(Connections, AssociationRules) {
    sections();
    log_sndopr = true;
    ASSERT_TRUE(record('O', "tcp_local", false, "conn-1", "ESMTP"));
    // This reference stays in use to the end, so the counts below build on each other and
    // reordering the records changes the expected numbers.
    log_channel_astats &a = assoc("tcp_local");
    EXPECT_EQ(a.currentinboundassocs, 1);
    EXPECT_EQ(a.accuminboundassocs, 1);
    ASSERT_TRUE(listed("conn-1"));
    ASSERT_TRUE(record('C', "tcp_local", false, "conn-1"));
    EXPECT_FALSE(listed("conn-1"));
    EXPECT_EQ(a.currentinboundassocs, 0);
    EXPECT_EQ(a.accuminboundassocs, 1);
    EXPECT_TRUE(notices.empty());

    // A second open of a listed name: counted, not listed again (status 3).
    ASSERT_TRUE(record('O', "tcp_local", false, "conn-2"));
    ASSERT_TRUE(record('O', "tcp_local", false, "conn-2"));
    // The first connection was closed, so the current count goes from 0 to 2 while the accumulated
    // one goes from 1 to 3. Listing and counting are separate: a refused entry still counts.
    EXPECT_EQ(a.currentinboundassocs, 2);
    EXPECT_EQ(a.accuminboundassocs, 3);
    EXPECT_TRUE(notice_has("LOGASSOCCRE, Failed to create association entry conn-2 (status 3)"));
    // A name too long for the table (status 5).
    const std::string long_name(129, 'n');
    ASSERT_TRUE(record('O', "tcp_local", false, long_name));
    EXPECT_TRUE(notice_has(long_name + " (status 5)"));
    // Closing a name that is not listed: still counted (status 1).
    notices.clear();
    ASSERT_TRUE(record('C', "tcp_local", false, "never-opened"));
    // The long name raised the count from 2 to 3 although it was not listed, and this close lowers
    // it to 2 again.
    EXPECT_EQ(a.currentinboundassocs, 2);
    EXPECT_TRUE(notice_has(
        "LOGASSOCDEL, Failed to find and delete association entry never-opened (status 1)"));

    // Outbound: X lowers the current count and counts the failure; Y counts a refusal.
    ASSERT_TRUE(record('o', "tcp_out", true, "out-1"));
    ASSERT_TRUE(record('x', "tcp_out", true, "out-1"));
    ASSERT_TRUE(record('Y', "tcp_out", true, "out-2"));
    const log_channel_astats &o = assoc("tcp_out");
    EXPECT_EQ(o.accumoutboundassocs, 1);
    EXPECT_EQ(o.currentoutboundassocs, 0);
    EXPECT_EQ(o.failedoutboundassocs, 1);
    EXPECT_EQ(o.rejectedoutboundassocs, 1);
    EXPECT_FALSE(listed("out-1"));
    // U, I and T count nothing.
    const log_channel_astats before = o;
    for (char c : {'U', 'I', 'T'}) ASSERT_TRUE(record(c, "tcp_out", true, "out-3"));
    EXPECT_EQ(std::memcmp(&before, &assoc("tcp_out"), sizeof before), 0);
}

TEST_F(Connections, TheTableHoldsAThousandAndTwentyThreeNames) {
    sections();
    log_sndopr = true;
    // Every name is different, so each open needs a new entry and any early shortage would show up
    // as a notice.
    for (int i = 1; i <= 1023; i++) ASSERT_TRUE(record('O', "tcp_local", false, "c" + std::to_string(i)));
    EXPECT_TRUE(notices.empty());
    ASSERT_TRUE(record('O', "tcp_local", false, "c1024"));
    EXPECT_TRUE(notice_has("c1024 (status 2)"));
    // The last name found no room but its connection is counted, so the counter goes beyond the
    // number of listed names.
    EXPECT_EQ(assoc("tcp_local").currentinboundassocs, 1024);
}

TEST_F(Connections, AssociationInformation) {
    sections();
    ASSERT_TRUE(record('O', "tcp_local", false, "conn-9", std::string(50, 'a')));
    vstring name = vs("conn-9");
    sy_tableindex at = 1;
    ASSERT_EQ(sy_find(&name, log_association_data->name, LOG_ASSOCIATION_ENTRIES, sy_oldsym, &at,
                      LOG_ASSOCIATION_ENTRIES),
              sy_success);
    // sy_find gives positions from 1 while info is indexed from 0. The name and its information
    // share the same position.
    const log_association_info &info = log_association_data->info[at - 1];
    EXPECT_EQ(info.channel, log_channel_data_insert(chan("tcp_local").c_str(), false));
    EXPECT_EQ(std::string(info.tstamp.body, info.tstamp.length), STAMP);
    // The application text is cut to 40 characters; 50 were given.
    EXPECT_EQ(std::string(info.ainfo.body, info.ainfo.length), std::string(40, 'a'));
    vstring process{};
    os_my_process(&process);
    EXPECT_EQ(std::string(info.pinfo.body, info.pinfo.length), str(process));
}

TEST_F(Connections, AssociationCountersWrapAsThirtyTwoBitWords) {
    // The section outlives its processes, so a counter can reach the top of its word; the
    // next association wraps it instead of overflowing.
    sections();
    ASSERT_TRUE(record('O', "tcp_local", false, "w-1"));
    log_channel_astats &a = assoc("tcp_local");
    // The counters are set through the reference, straight in the section, since reaching these
    // values by making records is not practical.
    a.accuminboundassocs = INT32_MAX;
    a.currentinboundassocs = INT32_MIN;
    a.failedinboundassocs = INT32_MAX;
    a.rejectedoutboundassocs = INT32_MAX;
    ASSERT_TRUE(record('O', "tcp_local", false, "w-2"));
    EXPECT_EQ(a.accuminboundassocs, INT32_MIN);
    EXPECT_EQ(a.currentinboundassocs, INT32_MIN + 1);
    ASSERT_TRUE(record('X', "tcp_local", false, "w-2"));
    ASSERT_TRUE(record('C', "tcp_local", false, "w-1"));
    // X and C each take one off: INT32_MIN + 1 goes to INT32_MIN and then wraps to INT32_MAX.
    EXPECT_EQ(a.currentinboundassocs, INT32_MAX);
    EXPECT_EQ(a.failedinboundassocs, INT32_MIN);
    ASSERT_TRUE(record('Y', "tcp_local", true, "w-3"));
    EXPECT_EQ(a.rejectedoutboundassocs, INT32_MIN);
}

} // namespace
