// Counter sections: creation and layout, attaching from another process, the red-black tree of
// channel nodes under many writers, a full section, stuck lock words and the give-up rule,
// and deletion.
#include "log_fixture.h"

#include "os/configmsg.h"
#include "os/progutil.h"
#include "os/shmem.h"
#include "platform/configlog.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <sys/wait.h>

namespace {

using log_test::chan;
using log_test::LogTest;
using log_test::segment_size;

// Checks the tree below the head: keys in order, no red node with a red child, the same
// number of black nodes on every path, a black sentinel. Returns the number of channels, or
// -1 (with a failure reported) when the tree is broken.
struct tree_check {
    log_channel_node *t;
    int32_t max;
    bool ok = true;
    int count = 0;
    std::string last;

    int black_height(int32_t x, bool parent_red) {
        if (x == 0) return 1;
        if (x < 2 || x > max) {
            ok = false;
            return 0;
        }
        const bool red = t[x].red != 0;
        if (red && parent_red) ok = false;
        const int lh = black_height(t[x].l, red);
        const std::string key(t[x].info.name, 32);
        if (!last.empty() && !(last < key)) ok = false;
        last = key;
        count++;
        const int rh = black_height(t[x].r, red);
        if (lh != rh) ok = false;
        return lh + (red ? 0 : 1);
    }
};

int check_tree(log_channel_data_record *d) {
    tree_check c{log_channel_tree(d), d->misc.max, true, 0, {}};
    log_channel_node *t = c.t;
    if (t[0].red != 0 || t[0].l != 0 || t[0].r != 0) return -1;
    if (t[1].l != 0) return -1;
    if (t[t[1].r].red != 0) return -1;
    c.black_height(t[1].r, false);
    return c.ok ? c.count : -1;
}

class Sections : public LogTest {};

TEST_F(Sections, CreateWritesBothLayoutsAndASecondCallLeavesThem) {
    int32_t err = -1;
    ASSERT_EQ(log_init(true, 0, &err), 1);
    ASSERT_NE(log_channel_data, nullptr);
    ASSERT_NE(log_association_data, nullptr);
    EXPECT_EQ(segment_size(key("orve_log_info")), 77124);
    EXPECT_EQ(segment_size(key("orve_assoc_info")), 294936);
    EXPECT_EQ(std::string(log_channel_data->version_string, 10), "6.0-0     ");
    EXPECT_EQ(std::string(log_association_data->version_string, 10), "6.0-0     ");
    EXPECT_EQ(log_channel_data->misc.free, 2);
    EXPECT_EQ(log_channel_data->misc.max, 256);
    EXPECT_EQ(log_channel_data->misc.lock, 0);
    log_channel_node *t = log_channel_tree(log_channel_data);
    for (int32_t i = 2; i < 256; i++) ASSERT_EQ(t[i].l, i + 1) << i;
    EXPECT_EQ(t[256].l, 0);
    EXPECT_EQ(t[0].l, 0);
    EXPECT_EQ(t[1].r, 0);

    const int32_t tcp = log_channel_data_insert(chan("tcp_local").c_str(), true);
    EXPECT_EQ(tcp, 2);
    t[tcp].info.cstats.deliveredmessages = 7;
    log_channel_data_record *before = log_channel_data;
    EXPECT_EQ(log_init(true, 0, &err), 1);
    EXPECT_EQ(log_channel_data, before);
    EXPECT_EQ(t[tcp].info.cstats.deliveredmessages, 7);
}

TEST_F(Sections, SectionSizeFollowsMaxc) {
    struct row {
        int32_t maxc, max;
    };
    // 1 is raised to 2: one node record would leave the free chain pointing past the section.
    for (const row r : {row{0, 256}, row{-5, 256}, row{1000, 256}, row{256, 256}, row{1, 2},
                        row{2, 2}, row{10, 10}}) {
        SCOPED_TRACE(r.maxc);
        int32_t err = 0;
        ASSERT_EQ(log_init(true, r.maxc, &err), 1);
        EXPECT_EQ(log_channel_data->misc.max, r.max);
        EXPECT_EQ(segment_size(key("orve_log_info")), 24 + 300 * (r.max + 1));
        EXPECT_EQ(log_channel_data->misc.free, 2);
        // max - 1 channels fit, the next one does not.
        for (int32_t i = 0; i < r.max - 1; i++)
            ASSERT_GE(log_channel_data_insert(chan("c" + std::to_string(i)).c_str(), true), 2);
        EXPECT_EQ(log_channel_data_insert(chan("one_more").c_str(), true), 0);
        detach();
        int32_t stat = 0;
        ASSERT_EQ(log_delete_sections(&stat), 1);
    }
}

TEST_F(Sections, AttachOnlyFailsWithoutSectionsAndAnotherProcessSeesTheCounts) {
    int32_t err = 0;
    EXPECT_EQ(log_init(false, 0, &err), 0);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(log_channel_data, nullptr);
    ASSERT_EQ(log_init(true, 0, &err), 1);
    const int32_t n = log_channel_data_insert(chan("local").c_str(), true);
    log_channel_tree(log_channel_data)[n].info.cstats.receivedmessages = 41;
    const int rc = orve_test::run_in_child([&] {
        detach();
        int32_t e = 0;
        if (log_init(false, 0, &e) != 1) return 1;
        const int32_t m = log_channel_data_insert(chan("local").c_str(), false);
        if (m != n) return 2;
        log_channel_tree(log_channel_data)[m].info.cstats.receivedmessages++;
        return log_channel_data_insert(chan("absent").c_str(), false) == 0 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log_channel_tree(log_channel_data)[n].info.cstats.receivedmessages, 42);
}

TEST_F(Sections, InsertionKeepsTheTreeBalancedUntilTheSectionIsFull) {
    int32_t err = 0;
    ASSERT_EQ(log_init(true, 0, &err), 1);
    std::vector<int32_t> index;
    // Ascending names: the worst order for an unbalanced tree.
    for (int i = 0; i < 255; i++) {
        char name[16];
        snprintf(name, sizeof name, "ch%03d", i);
        index.push_back(log_channel_data_insert(chan(name).c_str(), true));
        ASSERT_GE(index.back(), 2);
        if (i % 50 == 0) {
            ASSERT_EQ(check_tree(log_channel_data), i + 1);
        }
    }
    EXPECT_EQ(check_tree(log_channel_data), 255);
    EXPECT_EQ(log_channel_data->misc.free, 0);
    EXPECT_EQ(log_channel_data_insert(chan("ch999").c_str(), true), 0);
    for (int i = 0; i < 255; i += 17) {
        char name[16];
        snprintf(name, sizeof name, "ch%03d", i);
        EXPECT_EQ(log_channel_data_insert(chan(name).c_str(), true), index[i]);
        EXPECT_EQ(log_channel_data_insert(chan(name).c_str(), false), index[i]);
    }
    EXPECT_EQ(std::set<int32_t>(index.begin(), index.end()).size(), 255u);
    EXPECT_EQ(log_channel_frustration, 0);
}

TEST_F(Sections, ManyProcessesCountExactly) {
    int32_t err = 0;
    ASSERT_EQ(log_init(true, 0, &err), 1);
    constexpr int processes = 6, records = 300, channels = 40;
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; p++) {
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Real sleeps between tries: a give-up here is a fault, not a slow machine.
            os_environment.centi_sleep_routine = nullptr;
            int bad = 0;
            for (int r = 0; r < records; r++) {
                // Each process walks the channels in its own order.
                const int c = (r * (p + 1) + p * 7) % channels;
                const int32_t n =
                    log_channel_data_insert(chan("chan" + std::to_string(c)).c_str(), true);
                if (n < 2) {
                    bad = 1;
                    continue;
                }
                log_channel_node *node = &log_channel_tree(log_channel_data)[n];
                if (!log_semaphore_take(&node->lock)) {
                    bad = 2;
                    continue;
                }
                node->info.cstats.deliveredrecipients++;
                log_semaphore_release(&node->lock);
            }
            _exit(bad != 0 ? bad : (log_channel_frustration != 0 ? 3 : 0));
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(check_tree(log_channel_data), channels);
    long total = 0;
    log_channel_node *t = log_channel_tree(log_channel_data);
    for (int c = 0; c < channels; c++) {
        const int32_t n = log_channel_data_insert(chan("chan" + std::to_string(c)).c_str(), false);
        ASSERT_GE(n, 2);
        total += t[n].info.cstats.deliveredrecipients;
    }
    EXPECT_EQ(total, processes * records);
}

TEST_F(Sections, AStuckLockGivesUpAndTheLimitSkipsTheSection) {
    int32_t err = 0;
    ASSERT_EQ(log_init(true, 0, &err), 1);
    orve_test::install_fast_sleep();
    orve_test::fast_sleep_total = 0;
    log_frustration_limit = 3;
    capture_trace();
    log_debug = true;
    log_channel_data->misc.lock = 1;
    EXPECT_EQ(log_channel_data_insert(chan("tcp").c_str(), true), 0);
    // Ten tries, nine waits of five hundredths.
    EXPECT_EQ(orve_test::fast_sleep_total.load(), 45);
    EXPECT_EQ(log_channel_frustration, 1);
    EXPECT_NE(trace_text().find("Error getting lock 0x"), std::string::npos);
    EXPECT_NE(trace_text().find(" in log_channel_data_insert\n"), std::string::npos);
    EXPECT_TRUE(log_channel_data_usable());
    log_channel_data_insert(chan("tcp").c_str(), true);
    log_channel_data_insert(chan("tcp").c_str(), true);
    EXPECT_EQ(log_channel_frustration, 3);
    log_channel_data->misc.lock = 0;
    EXPECT_FALSE(log_channel_data_usable());
    EXPECT_TRUE(log_association_data_usable());
    log_frustration_limit = 100;
}

TEST_F(Sections, DeleteWithoutTheChannelSectionKeepsTheAssociationSection) {
    int32_t err = 0;
    ASSERT_EQ(log_init(true, 0, &err), 1);
    detach();
    ASSERT_EQ(os_delete_share_memory(LOG_CHANNEL_SECTION_NAME), 1);
    int32_t stat = -1;
    EXPECT_EQ(log_delete_sections(&stat), 0);
    EXPECT_EQ(stat, 0);
    EXPECT_EQ(segment_size(key("orve_assoc_info")), 294936);
    EXPECT_EQ(log_init(false, 0, &err), 0);
    EXPECT_NE(log_association_data, nullptr);
    EXPECT_EQ(log_channel_data, nullptr);
    ASSERT_EQ(log_init(true, 0, &err), 1);
    EXPECT_EQ(log_delete_sections(&stat), 1);
    EXPECT_EQ(segment_size(key("orve_log_info")), -1);
}

TEST_F(Sections, SwappingTheAddressDetachesTheOperations) {
    int32_t err = 0;
    ASSERT_EQ(log_init(true, 0, &err), 1);
    log_channel_data_record *mine = log_channel_data_set(nullptr);
    EXPECT_FALSE(log_channel_data_usable());
    EXPECT_EQ(log_channel_data_insert(chan("x").c_str(), true), 0);
    EXPECT_EQ(log_channel_data_set(mine), nullptr);
    EXPECT_EQ(log_channel_data_insert(chan("x").c_str(), true), 2);
}

TEST_F(Sections, InitSetsUpThePlatformLogWriterOnce) {
    orve_test::write_file(path("store.cnf"), "local.orve.zqmsglog.enable = yes\n");
    tailor({"ORVE_CONFIG_STORE=" + path("store.cnf")});
    const int rc = orve_test::run_in_child([&] {
        wqx_free_configmsg();
        zqlog_init = zqlog_enable = false;
        int32_t e = 0;
        if (log_init(true, 0, &e) != 1) return 1;
        if (!zqlog_init || !zqlog_enable) return 2;
        vstring p;
        os_my_process(&p);
        if (configmsg_log_component() != "orve") return 3;
        if (configmsg_log_process() != std::string(p.body, static_cast<size_t>(p.length)))
            return 4;
        // Set up once: a changed store is not read again.
        orve_test::write_file(path("store.cnf"), "local.orve.zqmsglog.enable = no\n");
        log_init(true, 0, &e);
        return zqlog_enable ? 0 : 5;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
