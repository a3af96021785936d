/* Applying mappings: entry order, case-blind matching, result cuts, after-actions and their
 * loop limits, failing templates, handles and the known-mapping cache, the nesting mark, and
 * the read hold against a reload of the compiled image from several threads. */
#include "config/rwcontrol.h"
#include "mapping_fixture.h"
#include "os/filemap.h"
#include "support/config_image.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using orve_test::letters;
using orve_test::matches;

class MapApplyTest : public orve_test::MappingTest {};

TEST_F(MapApplyTest, OrderCaseAndCuts) {
    ASSERT_TRUE(load_mappings("M\n  a*  $Y\n  *  $N\n"
                              "CASE\n  *@EXAMPLE.com  [$0]$Y\n"
                              "ECHO\n  *  $0\n"
                              "EMPTY\n"))
        << reply();
    mm_char_set f{};
    EXPECT_EQ(apply("m", "abc", &f), "");
    EXPECT_EQ(letters(f), "Y");
    EXPECT_EQ(matches(f), "0");
    EXPECT_EQ(apply("case", "Fred.Smith@example.COM", &f), "[Fred.Smith]");
    EXPECT_EQ(apply("echo", std::string(300, 'x'), &f), std::string(256, 'x'));
    EXPECT_EQ(apply("empty", "in", &f), "in");
    EXPECT_EQ(matches(f), "");
    EXPECT_EQ(apply("undefined", "in", &f), "in");
    EXPECT_EQ(letters(f) + matches(f), "");
}

TEST_F(MapApplyTest, AfterActions) {
    ASSERT_TRUE(load_mappings("CONT\n  *  $0-$C\n  *  $0+\n"
                              "RESTART\n  *  $0$R\n  *  [$0]\n"
                              "REPEAT\n  %*  $1$+1R\n"
                              "LOOP\n  *  $0.$L\n"
                              "SHRINK\n  %*  $1$L\n"
                              "FAILY\n  *  $Y${key}\n  *  second\n"
                              "FAILC\n  *  $C$Y${key}\n  *  second\n"))
        << reply();
    mm_char_set f{};
    EXPECT_EQ(apply("cont", "x", &f), "x-+");
    EXPECT_EQ(matches(f), "0,1");
    EXPECT_EQ(apply("restart", "x", &f), "[x]") << "the eleventh restart is blocked";
    EXPECT_EQ(matches(f), "0,1,2,3,4,5,6,7,8,9,10,11");
    EXPECT_EQ(apply("repeat", std::string(40, 'r'), &f), "")
        << "shortening repeats are not counted: they run until the pattern fails";
    EXPECT_EQ(matches(f), "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,"
                          "26,27,28,29,30,31,32");
    EXPECT_EQ(apply("loop", "x", &f), "x" + std::string(11, '.'));
    EXPECT_EQ(apply("shrink", std::string(30, 's'), &f), "");
    EXPECT_EQ(apply("faily", "in", &f), "in");
    EXPECT_EQ(letters(f), "Y");
    EXPECT_EQ(matches(f), "");
    EXPECT_EQ(apply("failc", "in", &f), "second");
    EXPECT_EQ(letters(f), "Y");
    EXPECT_EQ(matches(f), "0");
}

TEST_F(MapApplyTest, FindAndApplyByName) {
    ASSERT_TRUE(load_mappings("T\n  *  $0$T\nN\n  *  no$N\n")) << reply();
    vstring out = orve_test::vs("untouched");
    const bigvstring in = orve_test::cs<1024>("in");
    vstring name = orve_test::vs("undefined");
    EXPECT_FALSE(mm_find_and_apply_mapping(&name, &in, &out, nullptr));
    EXPECT_EQ(orve_test::str(out), "untouched");
    EXPECT_EQ(mm_find_mapping(&name, false), -1) << "nothing cached";
    name = orve_test::vs("t");
    mm_char_set orig{};
    mm_char_set_add(orig, 'Q');
    EXPECT_TRUE(mm_find_and_apply_mapping(&name, &in, &out, &orig));
    EXPECT_EQ(orve_test::str(out), "in");
    EXPECT_EQ(letters(orig), "Q") << "the caller's flags stay";
    name = orve_test::vs("N");
    EXPECT_FALSE(mm_find_and_apply_mapping(&name, &in, &out, nullptr));
    EXPECT_EQ(orve_test::str(out), "no");
    // Handles are stable and case-blind; negative entries fill the cache up to its size.
    vstring t = orve_test::vs("T");
    EXPECT_EQ(mm_find_mapping(&t, false), mm_find_mapping(&name, true) - 1);
    int32_t last = 0;
    for (int i = 0; i < 200; i++) {
        vstring v = orve_test::vs("neg" + std::to_string(i));
        last = mm_find_mapping(&v, true);
    }
    EXPECT_EQ(last, -1) << "a full cache answers -1";
    EXPECT_EQ(rec().known_mapping_use, rec().known_mapping_size - 1);
}

TEST_F(MapApplyTest, NestingMarkIsRemovedInPlace) {
    ASSERT_TRUE(load_mappings("ECHO\n  *  <$0>\n")) << reply();
    vstring n = orve_test::vs("echo");
    const int32_t h = mm_find_mapping(&n, false);
    bigvstring in = orve_test::cs<1024>(std::string(100, 'n'));
    in.length += MM_NESTED_MARK;
    vstring out{};
    mm_char_set f{};
    mm_environment.reload_needed = 1;
    mmc_apply_mapping(nullptr, &in, h, &out, &f);
    EXPECT_EQ(in.length, 100);
    EXPECT_EQ(orve_test::str(out), "<" + std::string(100, 'n') + ">");
    EXPECT_EQ(mm_environment.reload_needed, 1) << "a nested call does not reload";
    in.length = 100;
    mmc_apply_mapping(nullptr, &in, h, &out, &f);
    EXPECT_EQ(mm_environment.reload_needed, 0) << "a top-level call tries the reload";
}

TEST_F(MapApplyTest, ProtocolDelayFromTheContext) {
    ASSERT_TRUE(load_mappings("D\n  *  $0=$+1P\n")) << reply();
    vstring n = orve_test::vs("d");
    const int32_t h = mm_find_mapping(&n, false);
    mm_context ctx{};
    ctx.mm_protocol_delay = 7;
    bigvstring in = orve_test::cs<1024>("delay");
    vstring out{};
    mm_char_set f{};
    mmc_apply_mapping(&ctx, &in, h, &out, &f);
    EXPECT_EQ(orve_test::str(out), "delay=7");
}

class MapLockTest : public orve_test::MappingTest {
  protected:
    void SetUp() override {
        MappingTest::SetUp();
        orve_test::install_pthread_hooks();
        mm_create_read_write(&mm_mapping_control);
        mm_create_read_write(&mm_general_control);
        mm_create_read_write(&mm_option_control);
    }
    void TearDown() override {
        int err;
        for (auto *&h : mm_compiled_configurations)
            if (h) os_unmap_file(&h, false, false, &err), h = nullptr;
        unsetenv("ORVE_CONFIG_DATA");
        orve_test::remove_mutex_hooks();
        MappingTest::TearDown();
    }
};

TEST_F(MapLockTest, WriterWaitsForTopLevelOnlyAndNestedCallsPass) {
    ASSERT_TRUE(load_mappings("OUT\n  *  $|in;$0|$Y\nIN\n  *  <$0>$Y\n")) << reply();
    ASSERT_TRUE(mm_lock_write(&mm_mapping_control));
    // A nested call runs inside a holder's hold: it must not wait for the writer.
    vstring n = orve_test::vs("in");
    bigvstring nested = orve_test::cs<1024>("x");
    nested.length += MM_NESTED_MARK;
    vstring out{};
    mm_char_set f{};
    mmc_apply_mapping(nullptr, &nested, mm_find_mapping(&n, false), &out, &f);
    EXPECT_EQ(orve_test::str(out), "<x>");
    std::atomic<bool> done{false};
    std::string result;
    std::thread t([&] {
        result = apply("out", "y");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done) << "a top-level application waits while the writer holds the gate";
    mm_unlock_write(&mm_mapping_control);
    t.join();
    EXPECT_EQ(result, "<y>") << "the template's nested call does not deadlock";
}

TEST_F(MapLockTest, EightThreadsApplyWhileAnotherReloads) {
    ASSERT_TRUE(load_mappings("M\n  *  b-$0$Y\n")) << reply();
    orve_test::write_config_image(path("b.dat"), rec());
    ASSERT_TRUE(load_mappings("M\n  x*  unused\n  *  a-$0$Y\n")) << reply();
    orve_test::write_config_image(path("a.dat"), rec());
    const mm_master_record text_tables = rec();
    vstring n = orve_test::vs("m");
    const int32_t h = mm_find_mapping(&n, false);
    std::atomic<int> bad{0}, seen_a{0}, seen_b{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> appliers;
    for (int t = 0; t < 8; t++)
        appliers.emplace_back([&] {
            while (!stop) {
                bigvstring in = orve_test::cs<1024>("q");
                vstring out{};
                mm_char_set f{};
                mmc_apply_mapping(nullptr, &in, h, &out, &f);
                const std::string s = orve_test::str(out);
                if (s == "a-q") seen_a++;
                else if (s == "b-q") seen_b++;
                else bad++;
                if (!mm_char_set_has(f, 'Y')) bad++;
            }
        });
    std::thread reloader([&] {
        for (int i = 0; i < 12; i++) {
            setenv("ORVE_CONFIG_DATA", path(i % 2 ? "a.dat" : "b.dat").c_str(), 1);
            mm_environment.reload_needed = 1;
            mm_reload_configuration();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    reloader.join();
    stop = true;
    for (std::thread &t : appliers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(seen_a, 0);
    EXPECT_GT(seen_b, 0) << "reloads took effect while the threads ran";
    rec() = text_tables; // the live tables point into the images now
}

} // namespace
