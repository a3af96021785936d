/* The delivery-time, hold and size-limit keywords of alias values: periods from now, literal
 * arguments, digest recurrences, block limits, and the list and mapping forms that hold or
 * defer for senders on or off a list. Expected times come from the C library's own clock and
 * calendar (localtime_r, gmtime_r, strftime). */
#include "access_fixture.h"

#include <ctime>

namespace {

using namespace alias_test;
using S = std::vector<int32_t>;

// "D Mon YYYY HH:MM" of a moment, local or UTC, as strftime writes it (day without padding).
std::string day_and_minute(time_t t, bool utc = false) {
    struct tm tm {};
    if (utc) gmtime_r(&t, &tm);
    else localtime_r(&t, &tm);
    char b[64];
    std::strftime(b, sizeof b, "%b %Y %H:%M", &tm);
    return std::to_string(tm.tm_mday) + " " + b;
}

// Whether `text` names the moment `offset` seconds after some instant of the call.
bool names_moment(const std::string &text, time_t before, time_t after, time_t offset) {
    for (time_t t = before; t <= after + 1; ++t)
        if (text.find(day_and_minute(t + offset)) != std::string::npos) return true;
    return false;
}

class TimesTest : public AccessTest {};

TEST_F(TimesTest, PeriodsFromNowAndLiteralArguments) {
    const time_t before = std::time(nullptr);
    EXPECT_EQ(run({"[deferred] P1D", "[expiry] PT2H&"}), (S{1, 1}));
    const time_t after = std::time(nullptr);
    const std::string deferred = str(args.deferred), expiry = str(args.expiry);
    EXPECT_TRUE(names_moment(deferred, before, after, 86400)) << deferred;
    EXPECT_TRUE(deferred[0] >= '0' && deferred[0] <= '9') << "no day of the week: " << deferred;
    EXPECT_TRUE(names_moment(expiry, before, after, 7200)) << expiry;
    EXPECT_EQ(expiry.back(), '&');
    // A four-digit year.
    struct tm tm {};
    const time_t tomorrow = before + 86400;
    localtime_r(&tomorrow, &tm);
    EXPECT_NE(deferred.find(" " + std::to_string(tm.tm_year + 1900) + " "), std::string::npos) << deferred;

    // "\" empties deferred and is stored as expiry.
    EXPECT_EQ(apply("[deferred] \\"), 1);
    EXPECT_EQ(apply("[expiry] \\"), 1);
    EXPECT_EQ(str(args.deferred), "");
    EXPECT_EQ(str(args.expiry), "\\");
    // What does not decode leaves the field alone; expansion requests change nothing.
    args.deferred = vs("kept");
    EXPECT_EQ(apply("[deferred] P1X"), 1);
    EXPECT_EQ(apply("[deferred] P1D", MM_EXPAND_REQUEST), 1);
    EXPECT_EQ(str(args.deferred), "kept");
}

TEST_F(TimesTest, DigestRecurrences) {
    const time_t now = std::time(nullptr);
    EXPECT_EQ(run({"[digest_recurrence] D1"}), (S{1}));
    // The next midnight UTC.
    const time_t midnight = (now / 86400 + 1) * 86400;
    struct tm tm {};
    gmtime_r(&midnight, &tm);
    char want[32];
    std::strftime(want, sizeof want, "%Y%m%dT000000Z-0", &tm);
    const std::string got = str(args.digest_delta);
    if (got != want) {
        const time_t later = midnight + 86400; // the call ran past midnight
        gmtime_r(&later, &tm);
        std::strftime(want, sizeof want, "%Y%m%dT000000Z-0", &tm);
    }
    EXPECT_EQ(got, want);
    // A start and a count: the count is carried, the next weekly occurrence follows now.
    EXPECT_EQ(apply("[digest_recurrence] 20000103T120000Z W1 MO #5"), 1);
    const std::string weekly = str(args.digest_delta);
    ASSERT_EQ(weekly.size(), 18u) << weekly;
    EXPECT_EQ(weekly.substr(8, 10), "T120000Z-5");
    struct tm day {};
    std::string date = weekly.substr(0, 8);
    day.tm_year = std::stoi(date.substr(0, 4)) - 1900;
    day.tm_mon = std::stoi(date.substr(4, 2)) - 1;
    day.tm_mday = std::stoi(date.substr(6, 2));
    day.tm_hour = 12;
    const time_t when = timegm(&day);
    gmtime_r(&when, &day);
    EXPECT_EQ(day.tm_wday, 1) << "a Monday: " << weekly;
    EXPECT_GT(when, now);
    EXPECT_LE(when, now + 7 * 86400);
    // A start with no rule, or a rule that does not decode, changes nothing.
    EXPECT_EQ(apply("[digest_recurrence] 20000103T120000Z"), 1);
    EXPECT_EQ(apply("[digest_recurrence] Q7"), 1);
    EXPECT_EQ(str(args.digest_delta), weekly);
}

TEST_F(TimesTest, BlockAndLineLimits) {
    struct {
        const char *item;
        int32_t expected, limit, status, limit_after;
    } cases[] = {
        {"[blocklimit] 100", 150, 1000, MM_ALIAS_BLOCK_OVER, 1000},
        {"[blocklimit] 100", 50, 200, 1, 100},
        {"[blocklimit] 100", 50, 80, 1, 80},
        {"[blocklimit] 0", 50, 80, 1, 80},
        {"[blocklimit] x", 500, 80, 1, 80},
        {"[blocklimit] 1_00 more", 50, 200, 1, 100},
        {"[blocklimit] 16%64", 50, 200, 1, 100},
        {"[linelimit] 10", 11, 100, MM_ALIAS_LINE_OVER, 100},
        {"[linelimit] 10", 5, 100, 1, 10},
    };
    for (const auto &c : cases) {
        const bool blocks = std::strncmp(c.item, "[block", 6) == 0;
        (blocks ? ctx_->mm_expectedblocks : ctx_->mm_expectedlines) = c.expected;
        int32_t &limit = blocks ? ctx_->mm_blocklimit : ctx_->mm_linelimit;
        limit = c.limit;
        EXPECT_EQ(run({c.item}), (S{c.status})) << c.item;
        EXPECT_EQ(limit, c.limit_after) << c.item;
    }
    // A full expansion leaves the limits alone.
    ctx_->mm_expectedblocks = 150;
    EXPECT_EQ(run({"[blocklimit] 100"}, MM_EXPAND_FULL), (S{1}));
}

TEST_F(TimesTest, HoldAndDeferForSendersOnAndOffLists) {
    const std::string on = list("on.txt", "sender@x.example\n");
    const std::string off = list("off.txt", "else@x.example\n");
    run({"[hold_list] " + on});
    EXPECT_EQ(s.holdit, MM_HOLDIT_HOLD);
    run({"[hold_list] " + off});
    EXPECT_EQ(s.holdit, 0);
    // nohold: off the list holds under "and", leaves the hold pending under "or".
    run({"[and]", "[nohold_list] " + off});
    EXPECT_EQ(s.holdit, MM_HOLDIT_HOLD);
    run({"[or]", "[nohold_list] " + off});
    EXPECT_EQ(s.holdit, 0);
    EXPECT_EQ(args.must_hold_pending, 1);
    run({"[or]", "[nohold_list] " + on});
    EXPECT_EQ(args.must_hold_pending, 0);

    // deferred_list with no time part defers nothing; with one, on the list, it defers.
    EXPECT_EQ(run({"[deferred_list] " + on}), (S{1}));
    EXPECT_EQ(str(args.deferred), "");
    const time_t now = std::time(nullptr);
    EXPECT_EQ(run({"[deferred_list] " + on + " D1"}), (S{1}));
    EXPECT_FALSE(str(args.deferred).empty());
    const std::string tomorrow = day_and_minute(now + 86400);
    EXPECT_NE(str(args.deferred).find(tomorrow.substr(0, tomorrow.size() - 6)), std::string::npos)
        << str(args.deferred) << " / " << tomorrow;
    EXPECT_EQ(run({"[deferred_list] " + off + " D1"}), (S{1}));
    EXPECT_EQ(str(args.deferred), "");

    // A locked list counts as "not on the list": direct_list defers.
    orve_test::write_file(path("on.txt") + MM_URL_LOCK_SUFFIX + std::string(MM_URL_LOCK_BLANKS, ' '), "");
    EXPECT_EQ(run({"[direct_list] " + on + " D1"}), (S{1}));
    EXPECT_FALSE(str(args.deferred).empty());
    run({"[hold_list] " + on});
    EXPECT_EQ(s.holdit, 0);
}

TEST_F(TimesTest, MappingForms) {
    load_mappings("DEFER\n"
                  "  p|sender@x.example  y\n"
                  "  q|sender@x.example  n\n"
                  "  e|sender@x.example  $Y\n");
    EXPECT_EQ(run({"[deferred_mapping] DEFER|p D1"}), (S{1}));
    EXPECT_FALSE(str(args.deferred).empty());
    struct {
        const char *item;
        bool deferred;
    } cases[] = {
        {"[deferred_mapping] DEFER|q D1", false}, {"[deferred_mapping] DEFER|e D1", false},
        {"[deferred_mapping] DEFER|x D1", false}, {"[deferred_mapping] NONE|p D1", false},
        {"[direct_mapping] DEFER|p D1", false},   {"[direct_mapping] DEFER|q D1", true},
        {"[direct_mapping] NONE D1", true},
    };
    for (const auto &c : cases) {
        run({c.item});
        EXPECT_EQ(args.deferred.length > 0, c.deferred) << c.item;
    }
    run({"[hold_mapping] DEFER|p"});
    EXPECT_EQ(s.holdit, MM_HOLDIT_HOLD);
    run({"[and]", "[nohold_mapping] DEFER|q"});
    EXPECT_EQ(s.holdit, MM_HOLDIT_HOLD);
    run({"[and]", "[nohold_mapping] DEFER|p"});
    EXPECT_EQ(s.holdit, 0);
}

TEST_F(TimesTest, PendingHoldHoldsThroughTheLookup) {
    const std::string off = list("off.txt", "else@x.example\n");
    const std::string members = list("members.txt", "m@x.example\n");
    load_aliases("held: <" + members + ", [or], [nohold_list] " + off + "\n");
    outcome o = hash("held");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.holdit & MM_HOLDIT_HOLD, MM_HOLDIT_HOLD);
    EXPECT_EQ(o.members, (V{"m@x.example"}));
}

} // namespace
