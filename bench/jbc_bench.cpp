/* jbc_bench.cpp - the job-controller client's conversation and the wake-up datagram.
 *
 * converse: FAT_Hold round trips (request line, reply line, mutex, peek-then-take reader)
 * against the Python test double, beside the same line sent and its reply read with plain
 * send/recv on a connection of its own to the same double, in the same run. os_wake_deliver
 * to a loopback UDP socket beside a plain sendto of a datagram of the same size.
 */
#include "os/tailor.h"
#include "net/jbc.h"
#include "net/jbc_internal.h"

#include "core/vstring.h"

#include <orve/qova_err.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Shared by all four benchmarks. The constructor starts the peer before it writes the
// configuration, because the peer picks the TCP port that goes into job_controller.cnf. The
// destructor takes it all down again.
struct bench_env {
    std::string dir;
    pid_t peer = -1;
    int to_peer = -1;
    int port = 0;
    int udp = -1;
    sockaddr_in udp_addr{};

    bench_env() {
        char tmpl[] = "/tmp/jbc_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        // Written before the fork, since the peer gets this path as an argument. The raw request
        // line "Q:tcp_local" carries the match text, and the reply is two bytes.
        write(dir + "/rules.json", R"([{"match": "Q:", "reply": "Q\n"}])");
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) abort();
        peer = fork();
        if (peer == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep its own copy of the write end, or its stdin would never
            // reach end of file when the parent closes to_peer.
            close(in[1]);
            close(out[0]);
            const std::string script = std::string(ORVE_PEERS) + "/jbc_peer.py";
            execl(ORVE_PYTHON, "python3", script.c_str(), "k", "/dev/null",
                  (dir + "/rules.json").c_str(), static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and stdio flushing
            // inherited from the parent, so the child does not tear down state it merely copied.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy closed, the read loop below sees end of file if the child dies
        // early, instead of blocking. port then stays 0.
        close(out[1]);
        to_peer = in[1];
        std::string ready;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') ready += c;
        close(out[0]);
        // A ready line of "READY 40123" sets port to 40123.
        std::sscanf(ready.c_str(), "READY %d", &port);
        udp = socket(AF_INET, SOCK_DGRAM, 0);
        udp_addr.sin_family = AF_INET;
        udp_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof udp_addr;
        // sin_port is still zero here, so the kernel chooses a free port; getsockname then puts
        // the chosen one into udp_addr for the tailor file and for BM_raw_sendto.
        bind(udp, reinterpret_cast<sockaddr *>(&udp_addr), sizeof udp_addr);
        getsockname(udp, reinterpret_cast<sockaddr *>(&udp_addr), &n);
        // sin_port is in network order, hence ntohs before printing. Nothing reads the udp socket:
        // once its receive buffer is full the kernel drops further datagrams, and senders do not
        // block.
        write(dir + "/tailor", "ORVE_TABLE=" + dir + "/\nORVE_QUEUE=/var/qova/queue/\n" +
                                   "ORVE_JBC_SERVICE=127.0.0.1:" +
                                   std::to_string(ntohs(udp_addr.sin_port)) + "\n");
        // The secret is the same k that the peer received as its first argument; change both
        // together.
        write(dir + "/job_controller.cnf", "tcp_port=" + std::to_string(port) + "\nsecret=k\n");
        setenv("ORVE_TAILOR", (dir + "/tailor").c_str(), 1);
    }
    ~bench_env() {
        FAT_Done();
        // Closing the pipe gives the peer end of file on stdin. It has to come before waitpid,
        // which blocks until the peer exits.
        close(to_peer);
        waitpid(peer, nullptr, 0);
        close(udp);
        std::system(("rm -rf " + dir).c_str());
    }
    static void write(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
};

bench_env &env() {
    // Built on the first call and destroyed at normal program exit, so one peer serves the whole
    // run.
    static bench_env e;
    return e;
}

void BM_converse(benchmark::State &state) {
    env();
    // This untimed call keeps first-use work out of the figures. After SkipWithError the timed
    // loop runs no iterations.
    if (FAT_Hold("tcp_local", 9) != ORVE__OK) state.SkipWithError("no job controller");
    for (auto _ : state) benchmark::DoNotOptimize(FAT_Hold("tcp_local", 9));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_converse);

void BM_raw_send_recv(benchmark::State &state) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(env().port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        state.SkipWithError("no job controller");
        return;
    }
    char buf[512];
    const char login[] = "h:1:tcp_local:00000000000000000000000000000000\n";
    // sizeof counts the terminating NUL, so one is taken off: "Q:tcp_local\n" below goes out as 12
    // bytes, not 13.
    send(s, login, sizeof login - 1, 0);
    recv(s, buf, sizeof buf, 0); // the double answers a bad digest, then serves requests
    const char line[] = "Q:tcp_local\n";
    for (auto _ : state) {
        // One request is outstanding at a time, so each recv waits for the answer to the send just
        // before it.
        send(s, line, sizeof line - 1, 0);
        benchmark::DoNotOptimize(recv(s, buf, sizeof buf, 0));
    }
    close(s);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_raw_send_recv);

void BM_wake_deliver(benchmark::State &state) {
    env();
    char chan[32], start[23];
    // The channel name is a fixed field without a NUL: 9 characters of name and 23 blanks fill the
    // 32 bytes.
    memset(chan, ' ', sizeof chan);
    memcpy(chan, "tcp_local", 9);
    memset(start, '0', sizeof start);
    vstring q, id, f;
    shortvstring after;
    initstrings(&q, "tcp_local");
    id.length = f.length = after.length = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(os_wake_deliver(chan, &q, &after, true, 0, 1, 0, 999, start,
                                                 &id, &f));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_wake_deliver);

void BM_raw_sendto(benchmark::State &state) {
    // Left unbound; the kernel assigns a source port at the first sendto.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    char packet[104] = {};
    for (auto _ : state)
        benchmark::DoNotOptimize(sendto(s, packet, sizeof packet, 0,
                                        reinterpret_cast<const sockaddr *>(&env().udp_addr),
                                        sizeof env().udp_addr));
    close(s);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_raw_sendto);

} // namespace

BENCHMARK_MAIN();
