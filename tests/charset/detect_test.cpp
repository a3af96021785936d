// Japanese charset detection: the decisions of the state machine on bytes fed whole and one at a
// time, and the names it gives.
#include "charset/jpdetect.h"

#include "core/vstring.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each byte string runs through a fresh detector twice, once as a single buffer and once in
// one-byte calls, and must give the same decision, name and found value both times, so whatever
// the detector remembers between calls has to live in ch_detect_info. The helper detect
// initializes the info, feeds the bytes and only then asks for the name. The last assertions
// bypass the helper, because they feed one info again after its final answer.
struct outcome {
    bool decided;
    std::string name;
    ch_detect_found_type found;
};

outcome detect(const std::string &bytes, bool one_at_a_time) {
    ch_detect_info info;
    ch_initialize_detect_charset(&info);
    bool decided = false;
    if (one_at_a_time) {
        // Only the answer of the last call is kept, so a decision made early must still be
        // returned for the bytes that follow it. An empty string would leave false.
        for (char c : bytes) decided = ch_detect_charset(&c, 1, &info);
    } else {
        decided = ch_detect_charset(bytes.data(), static_cast<int32_t>(bytes.size()), &info);
    }
    vstring cs;
    ch_return_detect_charset(&cs, &info);
    return {decided, std::string(cs.body, static_cast<size_t>(cs.length)), info.found};
}

TEST(DetectCharset, Decisions) {
    struct {
        std::string bytes;
        bool decided;
        const char *name;
        ch_detect_found_type found;
    } cases[] = {
        {std::string(5000, 'a') + "\tplain\n", false, "US-ASCII", found_ascii},
        {"\x1b$B", true, "ISO-2022-JP", found_2022_jp},
        {"\x1b$@", true, "ISO-2022-JP", found_2022_jp},
        {"\x1b(B", false, "US-ASCII", found_ascii},
        {"\x1b$x", false, "US-ASCII", found_ascii},
        {"\x1bK", true, "", found_nec},
        {"\x82\xa0", true, "SHIFT-JIS", found_sjis},
        {"\xa4\xa2", false, "", found_eucorsjis},
        {"\xb0\xf5", true, "EUC-JP", found_euc},
        {"\xe0\x40", true, "SHIFT-JIS", found_sjis},
        {"\xe0\xfd", true, "EUC-JP", found_euc},
        {"\x8e\xa1", false, "", found_eucorsjis},
        {"\x8e\x40", true, "SHIFT-JIS", found_sjis},
        {"\xa4\xe0\x41\x90", true, "SHIFT-JIS", found_sjis},
        {"\xf0", true, "EUC-JP", found_euc},
    };
    for (const auto &c : cases) {
        for (bool split : {false, true}) {
            const outcome o = detect(c.bytes, split);
            EXPECT_EQ(o.decided, c.decided) << c.bytes << " split " << split;
            EXPECT_EQ(o.name, c.name) << c.bytes;
            EXPECT_EQ(o.found, c.found) << c.bytes;
        }
    }
    // After a final answer the bytes are not looked at.
    ch_detect_info info;
    ch_initialize_detect_charset(&info);
    // In the table above a lone \xf0 is decided as EUC-JP, so found staying at found_sjis shows
    // that the second call changed nothing.
    EXPECT_TRUE(ch_detect_charset("\x82", 1, &info));
    EXPECT_TRUE(ch_detect_charset("\xf0", 1, &info));
    EXPECT_EQ(info.found, found_sjis);
}

} // namespace
