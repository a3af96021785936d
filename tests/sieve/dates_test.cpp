// Tests of the date test (date parts in the local zone, with Python's email package and
// datetime as the oracle) and of setdate (zones, the date variables).
#include "action_fixture.h"

#include "os/ostime.h"
#include "syntax/datetime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orve_test::case_log;

// Runs short filter scripts against a message and compares the text that their debug action leaves
// in the case log. The fixture pins the process to UTC, so the expected parts don't depend on the
// host's zone, and puts the old zone back afterwards. A test first sets its header with message;
// part and cond then wrap a date test in a script and hand it to shown, which runs it and returns
// the last logged text or the error. The setdate tests call shown directly and read the date
// variables back.
class DateTest : public orve_test::ActionTest {
  protected:
    void SetUp() override {
        ActionTest::SetUp();
        orve_test::use_case("debug", orve_test::debug_case);
        const char *tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        // The value is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        if (had_tz_) saved_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // The C library keeps its own parsed copy of TZ, so a changed environment counts only
        // after this call.
        tzset();
    }
    void TearDown() override {
        // Unset and empty are different states of TZ, so a variable that was absent is removed
        // instead of being set to an empty string.
        if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        ActionTest::TearDown();
    }
    // A failed run comes back as "error: " plus the reason and a run without debug output as
    // "none", so neither can pass for a logged value. Of several debug entries only the last is
    // returned.
    std::string shown(const std::string &script) {
        case_log().clear();
        if (!run("require [\"variables\", \"relational\", \"regex\"];\n" + script)) return "error: " + reason();
        // Drops the six characters of "debug ", so the entry "debug T" becomes "T".
        return case_log().empty() ? "none" : case_log().back().substr(6);
    }
    std::string cond(const std::string &test) {
        return shown("if " + test + " { debug \"T\"; } else { debug \"F\"; }");
    }
    // The date part a test captures with :matches "*".
    std::string part(const std::string &tag, const std::string &field = "date") {
        // The lone "*" takes in the whole part, which ${1} then gives back. With no value to
        // match, the else branch logs "-". An empty tag leaves the part out and so tests the
        // default form.
        return shown("if date :matches :comparator \"i;octet\" " + tag + " \"" + field + "\" \"*\" { debug \"${1}\"; } else { debug \"-\"; }");
    }

    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(DateTest, PartsOfADateField) {
    // 09:15 at seven hours behind UTC is 16:15 UTC on the same day, which the rows below expect.
    // Weekdays count from Sunday as 0, so Tuesday is 2.
    message("Date: Tue, 3 Jul 2007 09:15:00 -0700\nSubject: x\n");
    const std::pair<const char *, const char *> rows[] = {
        {":year", "2007"},    {":month", "07"},         {":day", "03"},
        {":hour", "16"},      {":minute", "15"},        {":second", "00"},
        {":weekday", "2"},    {":date", "2007-07-03"},  {":time", "16:15:00"},
        {":iso8601", "2007-07-03T16:15:00+00:00"},      {"", "2007-07-03T16:15:00+00:00"},
        {":rfc822", "Tue, 03 Jul 2007 16:15:00 +0000"},
    };
    for (const auto &[tag, want] : rows) EXPECT_EQ(part(tag), want) << tag;
    EXPECT_EQ(cond("date :hour \"date\" \"16\""), "T");
    EXPECT_EQ(cond("date :value \"gt\" :year \"date\" \"2006\""), "T");
    EXPECT_EQ(cond("date :is :date \"date\" [\"2001-01-01\", \"2007-07-03\"]"), "T");
    // An empty key list has nothing to match, so the test is false and not an error.
    EXPECT_EQ(cond("date :hour \"date\" []"), "F");
    // Missing fields and fields without a date give no value, also for :count.
    EXPECT_EQ(cond("date :hour \"resent-date\" \"16\""), "F");
    EXPECT_EQ(cond("date :count \"eq\" :hour \"resent-date\" \"0\""), "T");
    EXPECT_EQ(cond("date :count \"eq\" :hour \"subject\" \"0\""), "T");
    EXPECT_EQ(cond("date :count \"eq\" :hour \"date\" \"1\""), "T");
}

TEST_F(DateTest, ReceivedDateFollowsTheLastSemicolon) {
    message("Received: from a.example by b.example; Wed, 4 Jul 2007 01:02:03 +0200\nSubject: x\n");
    // 01:02:03 at two hours ahead of UTC is 23:02:03 on the day before, so the date changes as
    // well as the hour.
    EXPECT_EQ(part(":iso8601", "received"), "2007-07-03T23:02:03+00:00");
}

TEST_F(DateTest, TagFailures) {
    message("Date: Tue, 3 Jul 2007 09:15:00 -0700\n");
    const std::pair<const char *, const char *> rows[] = {
        {"date :year :month \"date\" \"1\"", "Multiple date parts arguments given to date"},
        {"date :comparator \"I;OCTET\" \"date\" \"1\"", "Unknown comparator I;OCTET given to date"},
        {"date :zone \"date\" \"1\"", "Unknown tag zone given to date"},
        {"date :year \"date\"", "Too few arguments given to date"},
        {"date :comparator \"i;ascii-numeric\" :contains \"date\" \"1\"",
         "Incompatible match type and comparator given to date"},
        {"date :value \"xx\" \"date\" \"1\"", "Unknown relation value xx given to date"},
        {"date :year \"date\" \"1\" \"2\"", "Too many arguments given to date"},
        // Keys are a string or a list: a number is not taken in its string form.
        {"date :year \"date\" 2007", "Contents argument to date must be string or list"},
        {"date :year 5 \"2007\"", "Field argument to date must be string or list"},
    };
    for (const auto &[test, text] : rows) EXPECT_EQ(cond(test), std::string("error: ") + text) << test;
    case_log().clear();
    // Calls run directly because shown would put "relational" in the require line, and :count
    // would then be accepted.
    EXPECT_FALSE(run("if date :count \"eq\" \"date\" \"1\" { }"));
    EXPECT_EQ(reason(), "Relation not listed in require clause prior to use");
}

// Python's email package and datetime give the parts of each date in UTC.
TEST_F(DateTest, PartsAgreeWithPython) {
    // Several dates change day, month or year on the way to UTC: 23:30:59 -0100 on 31 December
    // 2016 becomes 00:30:59 on 1 January 2017, and 00:59 +0100 on 1 March 2012 becomes 23:59 on 29
    // February.
    const std::vector<std::string> dates = {
        "Tue, 3 Jul 2007 09:15:00 -0700", "Sat, 31 Dec 2016 23:30:59 -0100", "1 Jan 2000 00:00:00 +1400",
        "Mon, 29 Feb 2016 12:00:00 GMT",  "Thu, 01 Mar 2012 00:59:00 +0100", "Sun, 9 Nov 1997 3:04 EST",
    };
    // Python counts Monday as 0, so (weekday + 1) % 7 moves Sunday from 6 to 0. The script holds
    // only single quotes since the shell gets it inside double quotes.
    std::string script = "import sys, email.utils, datetime\nfor d in sys.argv[1:]:\n"
                         "    t = email.utils.parsedate_to_datetime(d).astimezone(datetime.timezone.utc)\n"
                         "    print(t.strftime('%Y-%m-%d|%H:%M:%S|') + str((t.weekday() + 1) % 7))\n";
    std::string cmd = "python3 -c \"" + script + "\"";
    for (const std::string &d : dates) cmd += " '" + d + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) GTEST_SKIP() << "python3 cannot be started";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    // popen succeeds once the shell starts, so a missing interpreter shows up only in this exit
    // status.
    if (pclose(p) != 0) GTEST_SKIP() << "python3 with its email package is not available";
    std::istringstream lines(out);
    for (const std::string &d : dates) {
        std::string want;
        ASSERT_TRUE(std::getline(lines, want)) << d;
        message("Date: " + d + "\n");
        EXPECT_EQ(part(":date") + "|" + part(":time") + "|" + part(":weekday"), want) << d;
    }
}

TEST_F(DateTest, SetdateKeepsTheInstantAcrossZones) {
    // The same instant read by the C library, eight hours apart.
    const time_t now = time(nullptr);
    struct tm a {}, b {};
    // A clock at -0800 shows what UTC showed eight hours earlier. If it is 03:00 UTC on the 7th,
    // the expected text is "19/06 03/07 +0000".
    const time_t west = now - 8 * 3600;
    gmtime_r(&west, &a);
    gmtime_r(&now, &b);
    char want[64];
    std::snprintf(want, sizeof want, "%02d/%02d %02d/%02d +0000", a.tm_hour, a.tm_mday, b.tm_hour, b.tm_mday);
    // The first zone's hour and day are saved in h and d because the second setdate replaces both
    // date variables.
    EXPECT_EQ(shown("setdate \"-0800\"; set \"h\" \"${hour}\"; set \"d\" \"${day}\"; setdate \"+0000\";"
                    "debug \"${h}/${d} ${hour}/${day} ${timezone}\";"),
              want);
    EXPECT_EQ(shown("setdate \"-0800\"; debug \"${timezone}\";"), "-0800");
    EXPECT_EQ(shown("setdate; debug \"${timezone}\";"), "+0000");
    // Two digits for the month, four for the year.
    const std::string my = shown("setdate \"+0100\"; debug \"${month}-${year}\";");
    // Stops here on a wrong length, such as that of an error text, before the character at index 2
    // is read.
    ASSERT_EQ(my.size(), 7u) << my;
    EXPECT_EQ(my[2], '-');
    // A script variable of a date name is removed, so the date value shows again.
    EXPECT_EQ(shown("set \"year\" \"old\"; debug \"${year}\";"), "old");
    const std::string year = shown("set \"year\" \"old\"; setdate; debug \"${year}\";");
    EXPECT_EQ(year.size(), 4u) << year;
    EXPECT_NE(year, "old");
}

TEST_F(DateTest, SetdateFailures) {
    EXPECT_EQ(shown("setdate [\"+0100\", \"+0200\"];"), "error: Time zone argument to setdate must be a string");
    EXPECT_EQ(shown("setdate \"not a zone\";"), "error: Error decoding time zone argument to setdate");
}

} // namespace
