// MIME boundaries and strong random bytes: the boundary form, uniqueness within one second,
// the deterministic form against MD4 and base64 in Python, the counter's wrap, the block order
// of random bytes, the 256-byte cap, the seed renewals by a counting command, and a forked
// child that must not repeat its parent's bytes.
#include "auth_fixture.h"

#include "auth/boundary.h"
#include "support/tailor_fixture.h"

#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using auth_test::line_text;

class RandomState : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        md_init_lookaside_caches();
        reset_state();
        write_tailor({"QOVA_RANDOMIZATION_PROCEDURE=" + dir_ + "/no-such-command"});
    }
    void TearDown() override {
        reset_state();
        TailorTest::TearDown();
    }
    static void reset_state() {
        md_boundary_count = 0;
        md_random_current.length = 0;
        md_random_left = 0;
        std::memset(&md_random_seed, 0, sizeof md_random_seed);
    }
    std::string boundary(const std::string &initializer, const std::string &header) {
        md_type md;
        vstring init;
        orve::cs_set(&init, initializer.data(), static_cast<int32_t>(initializer.size()));
        md_boundary_startup(&md, &init);
        md_buffer(&md, header.data(), static_cast<int32_t>(header.size()), true);
        vstring marker;
        md_boundary_encode(&md, &marker);
        return line_text(marker);
    }
    // A command that counts its runs in a file and writes some material.
    std::string counting_command() {
        const std::string script = path("randomize.sh");
        orve_test::write_file(script, "#!/bin/sh\necho run >> '" + path("runs") +
                                          "'\nhead -c 100 /dev/urandom\n");
        chmod(script.c_str(), 0700);
        write_tailor({"QOVA_RANDOMIZATION_PROCEDURE=" + script});
        drop_tailor();
        return path("runs");
    }
    size_t runs() {
        const std::string text = orve_test::read_file(path("runs"));
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    static std::string random_bytes(int32_t n) {
        vstring v;
        strongrandom(&v, n);
        return line_text(v);
    }
};

TEST_F(RandomState, BoundaryFormAndUniqueness) {
    const std::regex form("Boundary_\\(ID_[A-Za-z0-9+/]{22}\\)");
    std::set<std::string> seen;
    for (int k = 0; k < 50; ++k) {
        const std::string b = boundary("same initializer", "Content-Type: text/plain");
        EXPECT_EQ(b.size(), static_cast<size_t>(MD_BOUNDARY_LENGTH));
        EXPECT_TRUE(std::regex_match(b, form)) << b;
        seen.insert(b);
    }
    // All within one second or two: the counter alone keeps them apart.
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(RandomState, DeterministicBoundaryDependsOnlyOnWhatIsFed) {
    if (!auth_test::have_python_module("Cryptodome.Hash.MD4"))
        GTEST_SKIP() << "python3-pycryptodome is not installed (scripts/deps)";
    os_environment.deterministic_boundaries = 1;
    const std::string header = "Content-Type: multipart/mixed\n";
    const std::string a = boundary("first initializer", header);
    const std::string b = boundary("another initializer", header);
    EXPECT_EQ(a, b);
    EXPECT_EQ(md_boundary_count, 2); // the counter still advances
    // With the line-end rule the header is digested as "Content-Type: multipart/mixed" CR LF.
    const std::string expected = auth_test::python_oracle(
        "import sys, base64\n"
        "from Cryptodome.Hash import MD4\n"
        "h = sys.stdin.buffer.read()\n"
        "print('Boundary_(ID_' + base64.b64encode(MD4.new(h).digest()).decode()[:22] + ')')\n",
        "Content-Type: multipart/mixed\r\n", dir_);
    EXPECT_EQ(a, expected);
}

TEST_F(RandomState, CounterWrapsAfterItsLastValue) {
    md_boundary_count = MD_BOUNDARY_MODULUS - 1;
    boundary("x", "y");
    EXPECT_EQ(md_boundary_count, 0);
    md_boundary_count = MD_BOUNDARY_MODULUS - 1;
    random_bytes(1);
    EXPECT_EQ(md_boundary_count, 0);
}

TEST_F(RandomState, BytesComeFromTheEndOfEachBlock) {
    EXPECT_EQ(random_bytes(0), "");
    EXPECT_EQ(md_boundary_count, 0); // nothing drawn
    const std::string first = random_bytes(1);
    ASSERT_EQ(md_random_current.length, MD_RANDOM_BLOCK - 1);
    const std::string rest(md_random_current.body, MD_RANDOM_BLOCK - 1);
    const std::string next = random_bytes(MD_RANDOM_BLOCK - 1);
    EXPECT_EQ(next, std::string(rest.rbegin(), rest.rend()));
    EXPECT_EQ(md_random_current.length, 0);
    // The 21st byte starts a new block.
    random_bytes(1);
    EXPECT_EQ(md_random_current.length, MD_RANDOM_BLOCK - 1);
    EXPECT_EQ(md_boundary_count, 2);
}

TEST_F(RandomState, RequestsAboveTheCapacityUseThePoolAndReturn256) {
    const std::string bytes = random_bytes(300);
    EXPECT_EQ(bytes.size(), 256u);
    // 300 bytes are 15 whole blocks.
    EXPECT_EQ(md_boundary_count, 15);
    EXPECT_EQ(md_random_current.length, 0);
}

TEST_F(RandomState, WithoutTheCommandBlocksStillDiffer) {
    std::set<std::string> blocks;
    for (int k = 0; k < 100; ++k) blocks.insert(random_bytes(MD_RANDOM_BLOCK));
    EXPECT_EQ(blocks.size(), 100u);
    // The system source seeded it: the seed is set although the command is missing.
    EXPECT_EQ(md_random_seed.length, MD_SEED_LENGTH);
}

TEST_F(RandomState, CommandRenewsTheSeedEvery2049Blocks) {
    counting_command();
    random_bytes(MD_RANDOM_BLOCK); // block 1
    EXPECT_EQ(runs(), 1u);
    for (int block = 2; block <= 2049; ++block) random_bytes(MD_RANDOM_BLOCK);
    EXPECT_EQ(runs(), 1u);
    random_bytes(MD_RANDOM_BLOCK); // block 2050
    EXPECT_EQ(runs(), 2u);
    for (int block = 2051; block <= 4098; ++block) random_bytes(MD_RANDOM_BLOCK);
    EXPECT_EQ(runs(), 2u);
    random_bytes(MD_RANDOM_BLOCK); // block 4099
    EXPECT_EQ(runs(), 3u);
}

TEST_F(RandomState, LongCommandOutputIsReadToItsEndAndRenewsTheSeed) {
    // A megabyte of output: the command is not left blocked on a full pipe, and the seed
    // is set from the bounded part of it.
    const std::string script = path("chatty.sh");
    orve_test::write_file(script, "#!/bin/sh\nhead -c 1000000 /dev/zero\n");
    chmod(script.c_str(), 0700);
    write_tailor({"QOVA_RANDOMIZATION_PROCEDURE=" + script});
    drop_tailor();
    vstring seed;
    orve::cs_sets(&seed, "old seed material");
    randomseed(&seed);
    EXPECT_EQ(seed.length, MD_SEED_LENGTH);
    vstring again;
    orve::cs_sets(&again, "old seed material");
    randomseed(&again);
    // The system source makes every renewal differ.
    EXPECT_NE(line_text(seed), line_text(again));
}

TEST_F(RandomState, ForkedChildDoesNotRepeatItsParentsBytes) {
    random_bytes(5); // the pool now holds 15 bytes of the parent's block
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        const std::string mine = random_bytes(15);
        (void)!write(fds[1], mine.data(), mine.size());
        _exit(0);
    }
    close(fds[1]);
    char buf[15];
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 15);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string parents = random_bytes(15);
    EXPECT_NE(std::string(buf, 15), parents);
}

} // namespace

namespace {

TEST_F(RandomState, ThreadsShareOnePoolWithoutRepeats) {
    orve_test::install_pthread_hooks();
    std::memset(&md_boundary_mutex, 0, sizeof md_boundary_mutex);
    std::memset(&md_random_mutex, 0, sizeof md_random_mutex);
    md_init_lookaside_caches();
    constexpr int THREADS = 4, DRAWS = 200;
    std::vector<std::vector<std::string>> drawn(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < DRAWS; ++k) {
                vstring v;
                strongrandom(&v, MD_RANDOM_BLOCK);
                drawn[t].push_back(line_text(v));
            }
        });
    for (auto &th : threads) th.join();
    orve_test::remove_mutex_hooks();
    std::set<std::string> all;
    for (const auto &d : drawn) all.insert(d.begin(), d.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(THREADS * DRAWS));
    EXPECT_EQ(md_boundary_count, THREADS * DRAWS);
}

} // namespace
