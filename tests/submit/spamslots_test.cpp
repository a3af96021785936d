// Spam-filter slots against client libraries built in the tree, and milter connections over
// loopback.
#include "envelope_fixture.h"

#include "os/osmsg.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orve_test {
namespace {

// Drives the spam-filter slots through fake client libraries and the milter connection through a
// loopback socket. A slot test names a fake library in the configuration, reaches the state inside
// that library, sets its failure switches and activates the slot, then reads back call counts,
// captured arguments and the slot's result text. This struct is that shared state, so its layout
// must match the one the libraries were built with. The routine table and the filter systems
// outlive a message and a test, which is why the fixture resets them on both sides of each test,
// whereas slot results last until the message is abandoned.
struct fake_state {
    int fail_init_system, fail_init_message, fail_connection, fail_from, fail_auth;
    int library_text;
    int location, type;
    int init_system_calls, init_message_calls, connection_calls, from_calls, auth_calls;
    int free_message_calls, free_system_calls, str_from_error_calls;
    char version[16], config[256], connection[256], from[256], auth[256];
};

// The syslog hook is a plain function pointer and cannot capture a fixture, so the lines it
// receives go into this static list.
std::vector<std::string> &operator_lines() {
    static std::vector<std::string> lines;
    return lines;
}

class SpamSlotTest : public EnvelopeTest {
  protected:
    void SetUp() override {
        EnvelopeTest::SetUp();
        saved_syslog_ = os_set_syslog_routine([](int, const char *t) { operator_lines().push_back(t); });
        operator_lines().clear();
        reset_slots();
    }
    void TearDown() override {
        // The message goes first, while the routine table is still filled, because abandoning a
        // message calls into the library to free the filter's message.
        mmc_wkill(ctx_);
        reset_slots();
        os_set_syslog_routine(saved_syslog_);
        EnvelopeTest::TearDown();
    }
    static void reset_slots() {
        // Ending the filters needs the routines that free their systems, so the table may be wiped
        // only afterwards.
        mm_spamfilter_end();
        for (auto &t : mm_spamfilter_table) t = mm_spamfilter_routines{};
    }
    // The library of a variant in slot s; its state, cleared.
    fake_state *use(int32_t s, const char *library, int32_t optional = 0) {
        rec_->spamfilter_library[s] = vs(library);
        rec_->spamfilter_config[s] = vs("/etc/orve/filter.conf");
        rec_->spamfilter_optional[s] = optional;
        // Opening the same path again yields the library instance that the loader will get, so
        // both work on one state. The handle is never closed.
        void *h = dlopen(library, RTLD_NOW);
        EXPECT_NE(h, nullptr) << dlerror();
        auto get = reinterpret_cast<fake_state *(*)()>(dlsym(h, "fake_get_state"));
        fake_state *st = get();
        // All zero means that no call fails and all counters start afresh. Tests therefore set
        // their switches after use() and before activating.
        std::memset(st, 0, sizeof *st); // the library stays loaded: the loader opens it too
        return st;
    }
    void new_message() {
        // A slot's result is settled per message. Without abandoning the message, the next
        // activation would repeat the old answer and make no library calls.
        mmc_wkill(ctx_);
    }
    std::string ok(int32_t s) const { return str(ctx_->mm_spamfilter_ok[s]); }
    os_syslog_routine saved_syslog_ = nullptr;
};

// Four library variants sit in four slots, so a slot that cannot be loaded is seen not to disturb
// the others. The failure text names the export that was not found.
TEST_F(SpamSlotTest, LoadingByExportedNames) {
    use(0, ORVE_FAKE_FILTER_FULL);
    use(1, ORVE_FAKE_FILTER_NEW_VERDICT);
    use(2, ORVE_FAKE_FILTER_MISSING);
    use(3, ORVE_FAKE_FILTER_NO_VERDICT);
    EXPECT_TRUE(mm_activate_spamfilter(ctx_, 0));
    EXPECT_TRUE(mm_activate_spamfilter(ctx_, 1));
    EXPECT_FALSE(mm_activate_spamfilter(ctx_, 2));
    EXPECT_EQ(ok(2), "Cannot load spam filter bmiEndTO");
    EXPECT_FALSE(mm_activate_spamfilter(ctx_, 3));
    EXPECT_EQ(ok(3), "Cannot load spam filter bmiCreateStrFromVerdict");
    EXPECT_EQ(mm_spamfilter_system[2], nullptr);

    // The library allocates the text, so it must go back through the library's own bmiFreeStr.
    auto verdict_text = [](int32_t s) {
        char *text = nullptr;
        mm_spamfilter_table[s].bmiCreateStrFromVerdict(nullptr, &text);
        std::string out = text != nullptr ? text : "";
        mm_spamfilter_table[s].bmiFreeStr(text);
        return out;
    };
    // Two library variants are reached through the same table entry, and the differing texts show
    // which routine was bound.
    EXPECT_EQ(verdict_text(0), "old");
    EXPECT_EQ(verdict_text(1), "new");
    // Length -1 marks a slot that is working; a failed slot holds its error text here instead.
    EXPECT_EQ(ctx_->mm_spamfilter_ok[0].length, -1);
    // The recipient table: 1024 zeroed heads.
    ASSERT_NE(ctx_->mm_spamfilter_addresses[0], nullptr);
    for (int32_t i = 0; i < MM_SPAMFILTER_HEADS; i++)
        ASSERT_EQ(ctx_->mm_spamfilter_addresses[0][i], nullptr);
}

TEST_F(SpamSlotTest, WithoutOptionalNamesTheCallersTextsCarrySuffixes) {
    fake_state *st = use(0, ORVE_FAKE_FILTER_NO_OPTIONAL);
    ctx_->mm_forced_sender = vs("auth@b.example");
    ASSERT_TRUE(mm_activate_spamfilter(ctx_, 0));
    // The authentication routine is optional: its entry stays null, and activation succeeds
    // without the call even though a forced sender is set.
    EXPECT_EQ(mm_spamfilter_table[0].bmiProcessAUTH, nullptr);
    EXPECT_EQ(st->auth_calls, 0);

    new_message();
    st->fail_from = 1;
    EXPECT_FALSE(mm_activate_spamfilter(ctx_, 0));
    EXPECT_EQ(ok(0), "Spam filter mail from processing failure");
    // One free comes from abandoning the first message, the other from the failed activation,
    // which releases its own message before returning.
    EXPECT_EQ(st->free_message_calls, 2);
    EXPECT_EQ(ctx_->mm_spamfilter_message[0], nullptr);
}

TEST_F(SpamSlotTest, PerMessageCalls) {
    fake_state *st = use(0, ORVE_FAKE_FILTER_FULL);
    ctx_->mm_log_misc.transportinfo = vs("TCP|192.0.2.1|25|198.51.100.7|4711");
    ctx_->mm_mapped_return_address = vs("from@b.example");
    ASSERT_TRUE(mm_activate_spamfilter(ctx_, 0));
    // Activating again within the same message succeeds from the settled result, which is why
    // init_message_calls is still 1 below.
    EXPECT_TRUE(mm_activate_spamfilter(ctx_, 0));
    EXPECT_EQ(std::string(st->version), "3.0");
    EXPECT_EQ(std::string(st->config), "/etc/orve/filter.conf");
    // The client address is the fourth field of the transport text, after the protocol, the server
    // address and its port.
    EXPECT_EQ(std::string(st->connection), "198.51.100.7");
    EXPECT_EQ(std::string(st->from), "from@b.example");
    EXPECT_EQ(st->auth_calls, 0);
    EXPECT_EQ(st->init_message_calls, 1);

    new_message();
    // With three fields there is no client address, so the connection call is skipped and its
    // count stays at 1 for the second message.
    ctx_->mm_log_misc.transportinfo = vs("TCP|192.0.2.1|25");
    ctx_->mm_forced_sender = vs("auth@b.example");
    ASSERT_TRUE(mm_activate_spamfilter(ctx_, 0));
    // The system is started once and kept across messages; the message start is repeated, giving 1
    // and 2.
    EXPECT_EQ(st->init_system_calls, 1);
    EXPECT_EQ(st->init_message_calls, 2);
    EXPECT_EQ(st->connection_calls, 1);
    EXPECT_EQ(st->auth_calls, 1);
    EXPECT_EQ(std::string(st->auth), "auth@b.example");
}

TEST_F(SpamSlotTest, FailureTextsAndOperatorMessages) {
    struct row {
        int32_t optional;
        int library_text, location, type;
        std::string text;
        bool operator_message;
    };
    // The library's own text wins when it has one. Otherwise location and type are appended as
    // words, as with 2 and 3 giving "network - timeout", and the last row, with location 9 and
    // type 0, gets no suffix. The operator is told in the rows with optional 2 and -2, not in
    // those with 0 and 1.
    const row rows[] = {
        {0, 1, 0, 0, "library says no", false},
        {1, 0, 2, 3, "Spam filter message initialization failure - network - timeout", false},
        {2, 0, 3, 7, "Spam filter message initialization failure - server - bad version", true},
        {-2, 0, 9, 0, "Spam filter message initialization failure", true},
    };
    for (const row &r : rows) {
        fake_state *st = use(0, ORVE_FAKE_FILTER_FULL, r.optional);
        st->fail_init_message = 1;
        st->library_text = r.library_text;
        st->location = r.location;
        st->type = r.type;
        // Lines left by the previous row must go, or they could satisfy the search for this row's
        // message.
        operator_lines().clear();
        new_message();
        EXPECT_FALSE(mm_activate_spamfilter(ctx_, 0));
        EXPECT_EQ(ok(0), r.text);
        const std::string expected = "SPAMFILTER0, " + r.text;
        bool seen = false;
        for (auto &l : operator_lines()) seen = seen || l.find(expected) != std::string::npos;
        EXPECT_EQ(seen, r.operator_message) << r.optional;
        // A settled slot answers at once.
        const int calls = st->init_message_calls;
        EXPECT_FALSE(mm_activate_spamfilter(ctx_, 0));
        EXPECT_EQ(st->init_message_calls, calls);
    }
}

TEST_F(SpamSlotTest, SystemStartFailureLoadsAgainLater) {
    fake_state *st = use(0, ORVE_FAKE_FILTER_FULL);
    st->fail_init_system = 1;
    EXPECT_FALSE(mm_activate_spamfilter(ctx_, 0));
    EXPECT_EQ(ok(0), "Spam filter system initialization failure");
    st->fail_init_system = 0;
    // A failed system start is not permanent: once the message is replaced, activation tries the
    // start again, hence two start calls.
    new_message();
    EXPECT_TRUE(mm_activate_spamfilter(ctx_, 0));
    EXPECT_EQ(st->init_system_calls, 2);
    mm_spamfilter_end();
    // The count is 1 although the start was called twice, since the failed start left no system to
    // free.
    EXPECT_EQ(st->free_system_calls, 1);
    EXPECT_EQ(mm_spamfilter_system[0], nullptr);
}

TEST_F(SpamSlotTest, EnvelopeStartRequiredAndOptionalSlots) {
    fake_state *st = use(0, ORVE_FAKE_FILTER_FULL);
    tcp().sourcespamfilter[0] = MM_SPAMFILTER_ENABLED;
    st->fail_connection = 1;
    ctx_->mm_log_misc.transportinfo = vs("TCP|192.0.2.1|25|198.51.100.7|4711");
    // Slot 0 is required here, so its failure refuses the envelope with 136 and becomes the reply
    // text.
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 136);
    EXPECT_EQ(reply_text(), "Spam filter connection information processing failure");
    EXPECT_EQ(reply_status(), 4003000);

    // With the slot optional, the same failing connection call no longer stops the envelope, and
    // the start returns 9.
    rec_->spamfilter_optional[0] = 1;
    ctx_->mm_log_misc.transportinfo = vs("TCP|192.0.2.1|25|198.51.100.7|4711");
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 9);

    st->fail_connection = 0;
    rec_->spamfilter_optional[0] = 0;
    vstring optin = vs("opt-a,opt-b");
    // The channel field holds either the enabled marker or a reference to a pooled string; in the
    // second case the string becomes the opt-in text for that slot.
    tcp().sourcespamfilter[0] = mm_put_pool_string(&optin, 0, false);
    mmc_wkill(ctx_);
    EXPECT_EQ(winit("tcp_local", "a@b.example"), 9) << reply_text();
    EXPECT_EQ(str(ctx_->mm_arguments.optin[0]), "opt-a,opt-b");
    EXPECT_EQ(ctx_->mm_spamfilter_ok[0].length, -1);
}

TEST_F(SpamSlotTest, KeepOrderSkipsTheFilter) {
    fake_state *st = use(0, ORVE_FAKE_FILTER_FULL);
    ctx_->mm_keep_order = true;
    EXPECT_TRUE(mm_activate_spamfilter(ctx_, 0));
    // Success is reported without starting the library, so a true result does not prove that a
    // filter is running.
    EXPECT_EQ(st->init_system_calls, 0);
}

TEST_F(SpamSlotTest, EightThreadsStartTheLibraryOnce) {
    // The hooks are installed before the mutex is made, and they are removed only after the
    // threads have joined and the contexts have ended.
    install_pthread_hooks();
    mm_init_spamfilter_mutex();
    fake_state *st = use(0, ORVE_FAKE_FILTER_FULL);
    constexpr int THREADS = 8;
    mm_context *contexts[THREADS] = {};
    for (auto &c : contexts) ASSERT_EQ(mmc_sbinit(&c), 9);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([&, i] {
            if (mm_activate_spamfilter(contexts[i], 0)) good++;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(good.load(), THREADS);
    // The eight threads share one system start, but each has its own context and therefore its own
    // message start.
    EXPECT_EQ(st->init_system_calls, 1);
    EXPECT_EQ(st->init_message_calls, THREADS);
    for (auto &c : contexts) mmc_sbend(&c);
    remove_mutex_hooks();
}

// ---- milter ----

class MilterTest : public EnvelopeTest {
  protected:
    // A loopback listener on a free port.
    int listen_on(int *port) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, so the kernel picks a free one and getsockname is needed to learn
        // it. The caller owns the returned socket and must close it.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(s, 4), 0);
        socklen_t n = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
        *port = ntohs(a.sin_port);
        return s;
    }
};

TEST_F(MilterTest, ConnectsToALoopbackListener) {
    int port = 0;
    const int l = listen_on(&port);
    const std::string name = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(mm_activate_milter(ctx_, name.c_str()));
    ASSERT_NE(ctx_->mm_milter, nullptr);
    // The kernel completes the connection from the listen backlog, so the test can connect first
    // and accept afterwards in a single thread.
    const int peer = accept(l, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    EXPECT_EQ(ctx_->mm_milter->link, nullptr);
    // Abandoning the message closes the connection: the listener's side sees the end.
    mmc_wkill(ctx_);
    EXPECT_EQ(ctx_->mm_milter, nullptr);
    char b;
    // A read of 0 bytes means that the other end has closed; a connection still open would block
    // here.
    EXPECT_EQ(read(peer, &b, 1), 0);
    close(peer);
    close(l);
}

TEST_F(MilterTest, DefaultPortAndBadPort) {
    start_trace(0);
    ctx_->mm_context_debug = 2;
    // Whether something listens on the default port depends on the machine, so the result is kept
    // but not asserted. The trace proves which port was tried.
    const bool up = mm_activate_milter(ctx_, "127.0.0.1");
    EXPECT_FALSE(mm_activate_milter(ctx_, "h:abc"));
    EXPECT_EQ(ctx_->mm_milter, up ? ctx_->mm_milter : nullptr);
    const std::string trace = stop_trace();
    EXPECT_NE(trace.find("Connecting to milter host 127.0.0.1 on port 2022"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Invalid milter port abc specified"), std::string::npos) << trace;
    if (up) mmc_wkill(ctx_);
}

} // namespace
} // namespace orve_test
