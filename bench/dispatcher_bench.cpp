/* dispatcher_bench.cpp - the worker's connection hand-over and its statistics writes.
 *
 * handover: one INCOMING packet with a descriptor sent by an in-process daemon over the
 * worker link, the worker's connection thread (ACCEPTED, the accept routine, which closes
 * the socket, DONE), until the daemon has read DONE. Beside it, its floor in the same run:
 * the descriptor passed with sendmsg/recvmsg over a socket pair and one pthread_create/join
 * with a 128 KB stack. The ratio of the two times is the figure.
 * stats_writes: 32 threads each writing 64-byte blocks on a socket of its own that carries a
 * dispatcher index (every write reaches the statistics table), beside the same writes on
 * sockets without an index. The ratio of the byte rates is the figure.
 * On a busy machine run with --benchmark_enable_random_interleaving=true and repetitions.
 */
#include "net/dispatcher_link.h"
#include "net/dispatcher_worker.h"
#include "net/wqx_packet_trace.h"
#include "net/wqx_socket.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void write_text(const std::string &file, const std::string &text) { std::ofstream(file) << text; }

// Sends one packet (host-order 16-bit length, command, payload) with an optional descriptor.
void send_packet(int link, int cmd, const void *payload, size_t n, int fd) {
    unsigned char b[64];
    const uint16_t len = static_cast<uint16_t>(n + 3);
    std::memcpy(b, &len, 2);
    b[2] = static_cast<unsigned char>(cmd);
    std::memcpy(b + 3, payload, n);
    iovec v{b, n + 3};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    if (sendmsg(link, &m, 0) != static_cast<ssize_t>(n + 3)) abort();
}

bool read_exact(int fd, unsigned char *b, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, b + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Reads packets until one of command `cmd`; returns its first payload word.
int32_t await_packet(int link, int cmd) {
    for (;;) {
        unsigned char b[4600];
        uint16_t len = 0;
        if (!read_exact(link, b, 2)) abort();
        std::memcpy(&len, b, 2);
        if (len < 3 || !read_exact(link, b + 2, len - 2u)) abort();
        if (b[2] == cmd) {
            int32_t v = 0;
            if (len >= 7) std::memcpy(&v, b + 3, 4);
            return v;
        }
    }
}

int close_at_once(int sd) {
    wqx_close(sd);
    return 0;
}

// The worker of this process and the daemon's end of its link, made once.
struct worker_rig {
    std::string dir;
    int link = -1;
    std::thread worker;
    worker_rig() {
        char tmpl[] = "/tmp/orve-dispatcher-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir = tmpl;
        write_text(dir + "/dispatcher.cnf", "[SERVICE=BENCH]\n");
        write_text(dir + "/store.cnf", "local.hostname = bench.example\n");
        write_text(dir + "/tailor", "ORVE_TABLE=" + dir + "/\nORVE_DISPATCHER_CONFIG=" + dir +
                                        "/dispatcher.cnf\nORVE_CONFIG_STORE=" + dir + "/store.cnf\n");
        setenv("ORVE_TAILOR", (dir + "/tailor").c_str(), 1);
        const std::string socket_path = std::string("/tmp/.") + get_instance_name() + ".dispatcher.socket";
        const int l = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
        unlink(socket_path.c_str());
        if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0) abort();
        worker = std::thread([] { dispatcher_initialize("BENCH", nullptr, close_at_once, nullptr); });
        link = accept(l, nullptr, nullptr);
        close(l);
        unlink(socket_path.c_str());
        if (link < 0) abort();
        await_packet(link, DISP_HELLO);
    }
    ~worker_rig() {
        send_packet(link, DISP_STOP, nullptr, 0, -1);
        worker.join();
        close(link);
        std::remove((dir + "/dispatcher.cnf").c_str());
        std::remove((dir + "/store.cnf").c_str());
        std::remove((dir + "/tailor").c_str());
        std::remove((dir + "/BENCH.pid").c_str());
        rmdir(dir.c_str());
    }
};

worker_rig &rig() {
    static worker_rig r;
    return r;
}

void BM_handover(benchmark::State &state) {
    worker_rig &r = rig();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
    int32_t index = 0;
    for (auto _ : state) {
        index = (index + 1) % 1000;
        send_packet(r.link, DISP_INCOMING, &index, 4, pair[0]);
        while (await_packet(r.link, DISP_DONE) != index) {
        }
    }
    close(pair[0]);
    close(pair[1]);
    state.SetItemsProcessed(state.iterations());
}

void *nothing(void *) { return nullptr; }

void BM_handover_floor(benchmark::State &state) {
    int link[2], pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, link) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        abort();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    int32_t index = 0;
    for (auto _ : state) {
        index = (index + 1) % 1000;
        send_packet(link[0], DISP_INCOMING, &index, 4, pair[0]);
        unsigned char b[16];
        iovec v{b, sizeof b};
        msghdr m{};
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(link[1], &m, 0) != 7) abort();
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof(int));
        pthread_t t;
        if (pthread_create(&t, &attr, nothing, nullptr) != 0) abort();
        pthread_join(t, nullptr);
        close(fd);
    }
    pthread_attr_destroy(&attr);
    for (int fd : {link[0], link[1], pair[0], pair[1]}) close(fd);
    state.SetItemsProcessed(state.iterations());
}

constexpr int WRITERS = 32;
constexpr int WRITES = 2000;
constexpr size_t BLOCK = 64;

// Each writer writes its blocks and reads them back from the other end of its pair, so
// the buffers never fill.
void write_on_own_sockets(bool indexed) {
    std::vector<std::thread> threads;
    for (int t = 0; t < WRITERS; ++t)
        threads.emplace_back([indexed, t] {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
            if (indexed) wqx_set_dispatcher(pair[0], 100 + t);
            char block[BLOCK], back[BLOCK];
            std::memset(block, 'a' + t % 26, sizeof block);
            for (int i = 0; i < WRITES; ++i) {
                if (wqx_send(pair[0], block, sizeof block, 0) != static_cast<long>(BLOCK)) abort();
                if (!read_exact(pair[1], reinterpret_cast<unsigned char *>(back), sizeof back)) abort();
            }
            if (indexed) wqx_set_dispatcher(pair[0], -1);
            close(pair[0]);
            close(pair[1]);
        });
    for (std::thread &th : threads) th.join();
}

void BM_stats_writes(benchmark::State &state) {
    static const int started = wqx_start_refresh_stats();
    (void)started;
    const bool indexed = state.range(0) != 0;
    for (auto _ : state) write_on_own_sockets(indexed);
    state.SetBytesProcessed(state.iterations() * WRITERS * WRITES * static_cast<int64_t>(BLOCK));
    state.SetLabel(indexed ? "indexed" : "unindexed");
}

} // namespace

BENCHMARK(BM_handover)->UseRealTime();
BENCHMARK(BM_handover_floor)->UseRealTime();
BENCHMARK(BM_stats_writes)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
