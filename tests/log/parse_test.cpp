// The log line reader: one table of records with their results and error texts, under the
// node and process settings.
#include "log_fixture.h"

#include "core/vstring.h"
#include "log/parse.h"

namespace {

struct expected {
    int32_t rc;
    std::string reason;
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0, hundredths = 0;
    log_parse_desc node{-1, 0}, pid{-1, 0};
};

class Parser : public log_test::LogTest {};

TEST_F(Parser, TableOfRecords) {
    struct row {
        const char *what;
        bool node, process;
        std::string record;
        expected e;
    };
    const std::string ok = "07-Mar-2004 09:05:31.42 tcp_local";
    const std::vector<row> rows = {
        {"full stamp", false, false, ok, {1, "", 7, 3, 2004, 9, 5, 31, 42}},
        {"19 characters", false, false, "07-Mar-2004 09:05:3", {-1, "Record too short to contain timestamp"}},
        {"blank tens digit, no seconds", false, false, " 7-Mar-2004 09:05 tcp",
         {1, "", 7, 3, 2004, 9, 5, 61, 100}},
        {"seconds without hundredths", false, false, "07-Dec-1999 23:59:58 x",
         {1, "", 7, 12, 1999, 23, 59, 58, 100}},
        {"exactly 20, ends in seconds", false, false, "07-Mar-2004 09:05:31",
         {-1, "Invalid timestamp delimiter"}},
        {"tens digit", false, false, "x7-Mar-2004 09:05:31.42 t", {-1, "Invalid day digit"}},
        {"units digit", false, false, "0x-Mar-2004 09:05:31.42 t", {-1, "Invalid day digit"}},
        {"day-month", false, false, "07/Mar-2004 09:05:31.42 t", {-1, "Bad day-month separator"}},
        {"capitals", false, false, "07-MAR-2004 09:05:31.42 t", {-1, "Invalid month"}},
        {"month-year", false, false, "07-Mar/2004 09:05:31.42 t",
         {-1, "Invalid month-year separator"}},
        {"millenium", false, false, "07-Mar-x004 09:05:31.42 t", {-1, "Invalid millenium digit"}},
        {"century", false, false, "07-Mar-2x04 09:05:31.42 t", {-1, "Invalid century digit"}},
        {"decade", false, false, "07-Mar-20x4 09:05:31.42 t", {-1, "Invalid decade digit"}},
        {"year", false, false, "07-Mar-200x 09:05:31.42 t", {-1, "Invalid year digit"}},
        {"date-time", false, false, "07-Mar-2004_09:05:31.42 t",
         {-1, "Invalid date-time separator"}},
        {"hour", false, false, "07-Mar-2004 0x:05:31.42 t", {-1, "Invalid hour digit"}},
        {"hour-minute", false, false, "07-Mar-2004 09.05:31.42 t",
         {-1, "Invalid hour-minute separator"}},
        {"minute", false, false, "07-Mar-2004 09:x5:31.42 t", {-1, "Invalid minute digit"}},
        {"second", false, false, "07-Mar-2004 09:05:3x.42 t", {-1, "Invalid second digit"}},
        {"hundredths", false, false, "07-Mar-2004 09:05:31.4x t",
         {-1, "Invalid hundredths digit"}},
        {"delimiter", false, false, "07-Mar-2004 09:05:31.42_t",
         {-1, "Invalid timestamp delimiter"}},
        {"empty node", true, true, "07-Mar-2004 09:05:31.42  1f.2a.0 tcp",
         {1, "", 7, 3, 2004, 9, 5, 31, 42, {24, 0}, {25, 7}}},
        {"quoted process field", false, true, "07-Mar-2004 09:05:31.42 \"a b\" tcp",
         {1, "", 7, 3, 2004, 9, 5, 31, 42, {-1, 0}, {24, 5}}},
        {"escapes", false, true, "07-Mar-2004 09:05:31.42 a\\ \\\"b tcp",
         {1, "", 7, 3, 2004, 9, 5, 31, 42, {-1, 0}, {24, 6}}},
        {"field at the end of the record", true, false, "07-Mar-2004 09:05:31.42 node",
         {1, "", 7, 3, 2004, 9, 5, 31, 42, {24, 4}}},
        {"field missing", true, true, "07-Mar-2004 09:05:31.42 node ",
         {-1, "Field missing from record"}},
        {"field too long", true, false, ok.substr(0, 24) + std::string(1025, 'n'),
         {-1, "Field is too long"}},
        {"longest field", true, false, ok.substr(0, 24) + std::string(1024, 'n'),
         {1, "", 7, 3, 2004, 9, 5, 31, 42, {24, 1024}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log_node = r.node;
        log_process = r.process;
        log_parse_data d{};
        // Fields the reader does not set stay as the caller set them.
        d.size = 77;
        d.action = 'Q';
        d.timestamp.zone = 60;
        vstring reason;
        reason.length = 0;
        const int32_t rc =
            log_parse_entry(r.record.data(), static_cast<int32_t>(r.record.size()), &d, &reason);
        EXPECT_EQ(rc, r.e.rc);
        EXPECT_EQ(std::string(reason.body, static_cast<size_t>(reason.length)), r.e.reason);
        EXPECT_EQ(d.size, 77);
        EXPECT_EQ(d.action, 'Q');
        EXPECT_EQ(d.timestamp.zone, 60);
        if (rc != 1) continue;
        EXPECT_EQ(d.timestamp.day, r.e.day);
        EXPECT_EQ(d.timestamp.month, r.e.month);
        EXPECT_EQ(d.timestamp.year, r.e.year);
        EXPECT_EQ(d.timestamp.hour, r.e.hour);
        EXPECT_EQ(d.timestamp.minute, r.e.minute);
        EXPECT_EQ(d.timestamp.second, r.e.second);
        EXPECT_EQ(d.timestamp.hundredths, r.e.hundredths);
        EXPECT_EQ(d.node.offset, r.e.node.offset);
        EXPECT_EQ(d.node.length, r.e.node.length);
        EXPECT_EQ(d.pid.offset, r.e.pid.offset);
        EXPECT_EQ(d.pid.length, r.e.pid.length);
    }
}

} // namespace
