/* String pools: the stored form (length byte, 255 escape with a two-byte length), handles and
 * sequences, clipping on get, the 10,000,000-byte cap, and handles that read as empty. */
#include "config/pools.h"
#include "config_fixture.h"
#include "support/cs_fixtures.h"

#include <string>

namespace {

using orve_test::ConfigRecordTest;

// Stores texts through the put routine and checks the returned handle, the use and size counters
// and the raw pool bytes, then reads the text back through the same handle. The pools belong to
// the record behind `rec()`, so puts within a test build on one another and expected handles
// depend on what was stored earlier. Some tests overwrite the counters first to force growth or
// refusal.
class PoolsTest : public ConfigRecordTest {
  protected:
    int32_t put(const std::string &s, int pool, bool seq = false) {
        bigvstring b{};
        orve::cs_set(&b, s.data(), static_cast<int32_t>(s.size()));
        return mm_bigput_pool_string(&b, pool, seq);
    }
    std::string get(int32_t handle) {
        bigvstring b{};
        mm_bigget_pool_string(&b, handle);
        return std::string(b.body, b.length);
    }
    std::string get_short(int32_t handle) {
        vstring v{};
        mm_get_pool_string(&v, handle);
        return std::string(v.body, v.length);
    }
    // Unsigned, so the escape byte compares as 255 and not -1. Fetch the pointer again after a
    // put, since growth may move the pool.
    const unsigned char *bytes(int pool) {
        return reinterpret_cast<const unsigned char *>(rec().string_pool[pool]);
    }
};

TEST_F(PoolsTest, EmptyTextWithoutSequenceStoresNothing) {
    EXPECT_EQ(put("", 0), 0);
    EXPECT_EQ(rec().string_pool_use[0], 0);
    // As part of a sequence, even an empty text takes a zero length byte, which gives it a handle
    // of its own.
    const int32_t h = put("", 0, true);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(rec().string_pool_use[0], 1);
    EXPECT_EQ(bytes(0)[0], 0);
    EXPECT_EQ(get(h), "");
}

TEST_F(PoolsTest, FirstStringOfPoolThreeHasOffsetOne) {
    EXPECT_EQ(put("abc", 3), 0x30000001);
    EXPECT_EQ(get(0x30000001), "abc");
    EXPECT_EQ(rec().string_pool_use[3], 4);
}

TEST_F(PoolsTest, LengthByteOrEscapeByLength) {
    struct Case {
        int len;
        int cost;
    } cases[] = {{1, 2}, {254, 255}, {255, 258}, {256, 259}, {1024, 1027}};
    for (const auto &c : cases) {
        const std::string text(c.len, 'x');
        const int32_t before = rec().string_pool_use[1];
        const int32_t h = put(text, 1);
        ASSERT_GT(h, 0) << c.len;
        EXPECT_EQ(rec().string_pool_use[1] - before, c.cost) << c.len;
        // Offsets count from 1, so the header starts at `off - 1`. For length 256 the bytes there
        // are 255, 1, 0.
        const int32_t off = h & MM_POOL_OFFSET_MASK;
        if (c.len < 255) {
            EXPECT_EQ(bytes(1)[off - 1], c.len);
        } else {
            EXPECT_EQ(bytes(1)[off - 1], 255);
            EXPECT_EQ(bytes(1)[off] * 256 + bytes(1)[off + 1], c.len);
        }
        EXPECT_EQ(get(h), text) << c.len;
    }
}

TEST_F(PoolsTest, GetClipsToTheDestination) {
    std::string text;
    for (int i = 0; i < 1024; i++) text += char('a' + i % 26);
    const int32_t h = put(text, 0);
    EXPECT_EQ(get_short(h), text.substr(0, 256));
    EXPECT_EQ(get(h), text);
}

TEST_F(PoolsTest, SequenceHandlesFollowEachOther) {
    const int32_t first = rec().string_pool_use[2] + 1 + (2 << MM_POOL_SHIFT);
    const std::string a(10, 'a'), b(300, 'b'), c = "c";
    EXPECT_EQ(put(a, 2, true), first);
    const int32_t hb = first + 10 + 1;
    EXPECT_EQ(put(b, 2, true), hb);
    // 300 characters need the three-byte header, so this step is 303, where the 10-character text
    // took 11.
    EXPECT_EQ(put(c, 2, true), hb + 300 + 1 + 2);
    EXPECT_EQ(get(hb), b);
}

TEST_F(PoolsTest, NonPositiveAndForeignHandlesReadEmpty) {
    put("abc", 0);
    // 0x100 is offset 256 of pool 0, which holds four bytes here; 0x70000001 carries pool number
    // 7.
    for (int32_t h : {0, -1, 0x00000100, 0x70000001}) EXPECT_EQ(get(h), "") << h;
}

TEST_F(PoolsTest, CapRefusesGrowthAndKeepsContents) {
    // A pool whose capacity plus the next text would pass the cap cannot grow.
    ASSERT_GT(put("keep", 0), 0);
    const int32_t use = rec().string_pool_use[0];
    rec().string_pool_size[0] = use; // full, so the next put must grow
    const int32_t cap_size = MM_POOL_MAX - 2;
    void *block = rec().string_pool[0];
    ASSERT_TRUE(mm_check_array_size(use, &rec().string_pool_size[0], MM_POOL_MAX,
                                    cap_size - use, 1, &block));
    // The resize works on a local pointer, so the record must get the block back before the next
    // put.
    rec().string_pool[0] = static_cast<char *>(block);
    rec().string_pool_size[0] = cap_size;
    // One byte stays free while "xyz" needs four, and 9,999,998 + 4 passes the cap.
    rec().string_pool_use[0] = cap_size - 1;
    EXPECT_EQ(put("xyz", 0), -1);
    EXPECT_EQ(rec().string_pool_use[0], cap_size - 1);
    EXPECT_EQ(rec().string_pool_size[0], cap_size);
    EXPECT_EQ(get(1), "keep");
}

TEST_F(PoolsTest, GrowsByHalfAgain) {
    rec().string_pool_size[0] = 10;
    EXPECT_GT(put("a", 0), 0); // allocates the pool at its size
    EXPECT_EQ(rec().string_pool_size[0], 10);
    EXPECT_GT(put(std::string(20, 'q'), 0), 0);
    // Growth starts from the old capacity, not the two bytes in use: (10 + 21) * 3 / 2 = 46.
    EXPECT_EQ(rec().string_pool_size[0], (10 + 21) * 3 / 2);
    EXPECT_EQ(get(1), "a");
}

} // namespace
