// The dispatcher's debug lines: mask selection, the stamp, folding and the thread tag.
#include "support/tailor_fixture.h"

#include "net/dispatcher_debug.h"
#include "platform/p_thread.h"

#include <cstring>
#include <regex>
#include <sstream>

using namespace orve_test;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

class DispatcherDebugTest : public TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        capture_trace();
        dispatcher_DEBUG_set_tag(nullptr);
    }
    void TearDown() override {
        dispatcher_DEBUG_set_level(0);
        dispatcher_DEBUG_set_tag(nullptr);
        TailorTest::TearDown();
    }
};

TEST_F(DispatcherDebugTest, MaskSelectsAndZeroAlwaysWrites) {
    dispatcher_DEBUG_set_level(0x20000);
    EXPECT_EQ(DEBUG_get_level(), 0x20000u);
    dispatcher_DEBUG(4, "configuration");
    EXPECT_EQ(trace_text(), "");
    dispatcher_DEBUG(0, "always");
    dispatcher_DEBUG(0x20004, "shares a bit");
    DISPATCHER_printf("printf %d", 7);
    const auto lines = lines_of(trace_text());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(": always"), std::string::npos);
    EXPECT_NE(lines[2].find(": printf 7"), std::string::npos);
}

TEST_F(DispatcherDebugTest, StampIsTimeHundredthsAndThreadNumber) {
    dispatcher_DEBUG(0, "hello");
    const auto lines = lines_of(trace_text());
    ASSERT_EQ(lines.size(), 1u);
    char thread[16];
    std::snprintf(thread, sizeof thread, "(%4d)", p_thread_self_id_np());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d\d \( *\d+\): hello)")))
        << lines[0];
    EXPECT_EQ(lines[0].substr(12, std::strlen(thread)), thread);
}

TEST(DispatcherFold, WidthsBlanksAndTag) {
    const std::string stamp = "14:05:09.27 (   5): ";
    ASSERT_EQ(stamp.size(), 20u);
    EXPECT_EQ(dispatcher_fold_lines(stamp + "hello", ""),
              std::vector<std::string>{"14:05:09.27 (   5): hello"});

    // 150 characters without blanks under the tag smtp-1: 52, 52 and 46 of them per line.
    const std::string text(150, 'x');
    const auto tagged = dispatcher_fold_lines(stamp + text, "smtp-1");
    ASSERT_EQ(tagged.size(), 3u);
    const std::string pad20(20, ' ');
    EXPECT_EQ(tagged[0].substr(0, 72), stamp + std::string(52, 'x'));
    EXPECT_EQ(tagged[1].substr(0, 72), pad20 + std::string(52, 'x'));
    EXPECT_EQ(tagged[2].substr(0, 66), pad20 + std::string(46, 'x'));
    for (const auto &l : tagged) {
        EXPECT_EQ(l.size(), 79u);
        EXPECT_EQ(l.substr(73), "smtp-1");
    }
    EXPECT_EQ(tagged[2].substr(66, 7), std::string(7, ' '));

    // Without a tag the window is 78: a blank more than 20 in breaks there, blanks skipped.
    const std::string words = stamp + std::string(40, 'a') + " " + std::string(50, 'b');
    const auto broken = dispatcher_fold_lines(words, "");
    ASSERT_EQ(broken.size(), 2u);
    EXPECT_EQ(broken[0], stamp + std::string(40, 'a'));
    EXPECT_EQ(broken[1], pad20 + std::string(50, 'b'));

    // A blank within the first 20 characters does not count: the window is cut whole.
    const std::string early = "short " + std::string(100, 'c');
    const auto cut = dispatcher_fold_lines(early, "");
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].size(), 78u);
    EXPECT_EQ(cut[1], pad20 + std::string(106 - 78, 'c'));

    // A tag too long to leave room still folds and ends.
    const auto longtag = dispatcher_fold_lines(std::string(300, 'z'), std::string(79, 't'));
    EXPECT_GT(longtag.size(), 1u);
}

TEST_F(DispatcherDebugTest, TagIsRightAlignedUntilCleared) {
    dispatcher_DEBUG_set_tag("smtp-%d", 1);
    dispatcher_DEBUG(0, "tagged");
    dispatcher_DEBUG_set_tag(nullptr);
    dispatcher_DEBUG(0, "%s", std::string(50, 'y').c_str());
    const auto lines = lines_of(trace_text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 79u);
    EXPECT_EQ(lines[0].substr(73), "smtp-1");
    EXPECT_EQ(lines[1].size(), lines[1].find("): ") + 3 + 50); // no padding without a tag
}

TEST_F(DispatcherDebugTest, OverlongMessageIsCutNotOverrun) {
    const std::string big(10000, 'q');
    dispatcher_DEBUG(0, "%s", big.c_str());
    size_t total = 0;
    for (const auto &l : lines_of(trace_text())) total += l.size();
    EXPECT_LT(total, 4096u + 90u * 20u);
    EXPECT_GT(total, 4000u);
}

} // namespace
