// Counter output: the channel and association walks with their cursor, the association dump
// (with an allocator that fails), and clearing.
#include "log_fixture.h"

#include "core/vstring.h"
#include "log/connection.h"
#include "log/counters_output.h"
#include "support/orve_test.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using log_test::chan;

vstring vs(const std::string &s) {
    vstring v{};
    orve::cs_set(&v, s.data(), static_cast<int32_t>(s.size()));
    return v;
}

int allocations_left = -1;
void *failing_alloc(size_t n) {
    if (allocations_left == 0) return nullptr;
    if (allocations_left > 0) allocations_left--;
    return std::malloc(n);
}

class Output : public log_test::LogTest {
  protected:
    void SetUp() override {
        LogTest::SetUp();
        orve_test::install_fast_sleep();
        int32_t err = 0;
        ASSERT_EQ(log_init(true, 0, &err), 1);
    }
    void TearDown() override {
        log_set_dump_allocator(nullptr, nullptr);
        allocations_left = -1;
        LogTest::TearDown();
    }
    int32_t node(const std::string &name) {
        return log_channel_data_insert(chan(name).c_str(), true);
    }
    void open(const std::string &channel, const std::string &transport,
              const std::string &app = "SMTP") {
        vstring t = vs(transport), a = vs(app), stamp{};
        const std::string c = chan(channel);
        log_connection_info('O', c.c_str(), false, false, &t, &a, &stamp, nullptr, nullptr,
                            nullptr, nullptr);
    }
    // Lists a name directly, with no channel.
    void list_without_channel(const std::string &name) {
        vstring v = vs(name);
        sy_tableindex at = 1;
        ASSERT_EQ(sy_find(&v, log_association_data->name, LOG_ASSOCIATION_ENTRIES, sy_newsym, &at,
                          LOG_ASSOCIATION_ENTRIES),
                  sy_success);
        log_association_data->info[at - 1].channel = 0;
    }
    std::vector<std::string> walk(int32_t flags) {
        std::vector<std::string> names;
        int32_t state = 0;
        char name[32];
        log_channel_cstats c{};
        log_channel_astats a{};
        while (log_channel_data_output(&state, name, &c, &a, flags)) {
            names.emplace_back(name, 32);
            EXPECT_EQ(state, static_cast<int32_t>(names.size()));
        }
        EXPECT_EQ(state, 0);
        return names;
    }
};

TEST_F(Output, ChannelWalkAndItsCursor) {
    for (const char *n : {"a", "b", "c"}) node(n);
    log_channel_tree(log_channel_data)[node("b")].info.cstats.storedmessages = 4;
    const std::vector<std::string> want = {chan("b"), chan("a"), chan("c")}; // pre-order
    EXPECT_EQ(walk(0), want);
    EXPECT_EQ(walk(1), want);
    int32_t state = 1;
    char name[32];
    log_channel_cstats c{};
    log_channel_astats a{};
    ASSERT_TRUE(log_channel_data_output(&state, name, &c, &a, 0));
    EXPECT_EQ(std::string(name, 32), chan("a"));
    state = 0;
    ASSERT_TRUE(log_channel_data_output(&state, name, &c, &a, 0));
    EXPECT_EQ(c.storedmessages, 4);
    state = 7;
    EXPECT_FALSE(log_channel_data_output(&state, name, &c, &a, 0));
    EXPECT_EQ(state, 0);

    // A negative cursor takes no lock: with the lock held it returns at once.
    log_channel_data->misc.lock = 1;
    const long slept = orve_test::fast_sleep_total.load();
    for (int32_t s : {-1, -2}) {
        state = s;
        EXPECT_FALSE(log_channel_data_output(&state, name, &c, &a, 0));
        EXPECT_EQ(state, 0);
    }
    EXPECT_EQ(orve_test::fast_sleep_total.load(), slept);
    EXPECT_EQ(log_channel_frustration, 0);
    EXPECT_FALSE(log_channel_data_output(&state, name, &c, &a, 0));
    EXPECT_EQ(state, LOG_CURSOR_GAVE_UP);
    EXPECT_EQ(log_channel_frustration, 1);
    log_channel_data->misc.lock = 0;

    log_channel_data_record *saved = log_channel_data_set(nullptr);
    state = 0;
    EXPECT_FALSE(log_channel_data_output(&state, name, &c, &a, 0));
    EXPECT_EQ(state, LOG_CURSOR_UNAVAILABLE);
    log_channel_data_set(saved);
}

TEST_F(Output, AssociationWalk) {
    open("tcp_local", "conn-1", "ESMTP");
    list_without_channel("loose");
    int32_t state = 0;
    vstring name{};
    char cname[32];
    shortvstring t{}, a{}, p{};
    std::vector<std::pair<std::string, std::string>> seen;
    while (log_association_data_output(&state, &name, cname, &t, &a, &p))
        seen.emplace_back(std::string(name.body, name.length), std::string(cname, 32));
    EXPECT_EQ(state, 0);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto &[n, c] : seen)
        EXPECT_EQ(c, n == "loose" ? std::string(32, ' ') : chan("tcp_local")) << n;

    log_association_data->misc.lock = 1;
    EXPECT_FALSE(log_association_data_output(&state, &name, cname, &t, &a, &p));
    EXPECT_EQ(state, LOG_CURSOR_GAVE_UP);
    EXPECT_EQ(log_association_frustration, 1);
    log_association_data->misc.lock = 0;
}

TEST_F(Output, Dump) {
    QOVA_channel_associations *list = reinterpret_cast<QOVA_channel_associations *>(1);
    int32_t count = -1;
    EXPECT_EQ(log_association_data_dump(&list, &count), LOG_DUMP_DONE);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(log_association_data_dump(nullptr, &count), LOG_DUMP_NO_LIST);

    const std::string longest(128, 'L');
    open("tcp_local", longest, std::string(45, 'p'));
    list_without_channel("loose");
    ASSERT_EQ(log_association_data_dump(&list, nullptr), LOG_DUMP_DONE);
    int i = 0;
    for (const QOVA_channel_associations *r = list; r != nullptr; r = r->next) {
        EXPECT_EQ(r->index, ++i);
        EXPECT_EQ(r->cindex, -1);
        if (r->association_info_len == 128) {
            EXPECT_EQ(std::string(r->association_info), longest);
            EXPECT_EQ(std::string(r->channel_name), "tcp_local");
            EXPECT_EQ(r->channel_name_len, 9);
            EXPECT_EQ(std::string(r->application_info), std::string(40, 'p'));
            EXPECT_EQ(r->time_stamp_len, 24); // the prefix is built even when not saved
        } else {
            EXPECT_EQ(std::string(r->association_info), "loose");
            EXPECT_EQ(r->channel_name_len, 0);
            EXPECT_EQ(r->channel_name[0], '\0');
        }
    }
    EXPECT_EQ(i, 2);
    log_assoc_data_dump_dispose(list);
    log_assoc_data_dump_dispose(nullptr);

    for (int k = 0; k < 4; k++) open("tcp_local", "extra-" + std::to_string(k));
    log_set_dump_allocator(failing_alloc, nullptr);
    allocations_left = 4;
    list = nullptr;
    count = -1;
    EXPECT_EQ(log_association_data_dump(&list, &count), LOG_DUMP_NO_MEMORY);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);

    log_association_data->misc.lock = 1;
    EXPECT_EQ(log_association_data_dump(&list, &count), LOG_DUMP_LOCKED);
    EXPECT_EQ(log_association_frustration, 0); // the dump counts no give-up
    log_association_data->misc.lock = 0;
    log_association_data_record *saved = log_association_data_set(nullptr);
    EXPECT_EQ(log_association_data_dump(&list, &count), LOG_DUMP_UNAVAILABLE);
    log_association_data_set(saved);
}

TEST_F(Output, Clear) {
    open("tcp_local", "conn-1");
    log_channel_node &n = log_channel_tree(log_channel_data)[node("tcp_local")];
    n.info.cstats.deliveredmessages = 5;
    n.astats.rejectedinboundassocs = 2;
    const auto listed = [] {
        QOVA_channel_associations *list = nullptr;
        int32_t count = 0;
        log_association_data_dump(&list, &count);
        log_assoc_data_dump_dispose(list);
        return count;
    };
    EXPECT_TRUE(log_data_clear(0));
    EXPECT_EQ(n.info.cstats.deliveredmessages, 5);
    EXPECT_TRUE(log_data_clear(LOG_CLEAR_CHANNELS));
    EXPECT_EQ(n.info.cstats.deliveredmessages, 0);
    EXPECT_EQ(n.astats.rejectedinboundassocs, 0);
    EXPECT_EQ(n.astats.accuminboundassocs, 0);
    EXPECT_EQ(n.astats.currentinboundassocs, 1);
    EXPECT_EQ(listed(), 1);
    EXPECT_TRUE(log_data_clear(LOG_CLEAR_ASSOCIATIONS));
    EXPECT_EQ(n.astats.currentinboundassocs, 0);
    EXPECT_EQ(listed(), 0);

    open("tcp_local", "conn-2");
    n.info.cstats.deliveredmessages = 3;
    log_channel_data->misc.lock = 1;
    EXPECT_FALSE(log_data_clear(LOG_CLEAR_CHANNELS));
    // With both bits the table's lock decides the result.
    EXPECT_TRUE(log_data_clear(LOG_CLEAR_CHANNELS | LOG_CLEAR_ASSOCIATIONS));
    EXPECT_EQ(listed(), 0);
    EXPECT_EQ(n.info.cstats.deliveredmessages, 3);
    log_channel_data->misc.lock = 0;

    open("tcp_local", "conn-3");
    log_channel_data_record *saved = log_channel_data_set(nullptr);
    EXPECT_TRUE(log_data_clear(LOG_CLEAR_CHANNELS | LOG_CLEAR_ASSOCIATIONS));
    EXPECT_EQ(listed(), 0);
    log_channel_data_set(saved);
}

} // namespace
