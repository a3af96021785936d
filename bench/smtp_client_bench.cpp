/* smtp_client_bench.cpp - 1 KiB queued messages delivered by smtpc_dequeue to Postfix's
 * smtp-sink on loopback, over one reused connection and over one connection per message,
 * (the queue on tmpfs), beside smtp-source sending the same number of 1 KiB messages to the same sink in the same
 * run (with -d over one connection, without it one connection each). Messages are queued
 * before the timed part; the rows report messages per second and, for the client, the
 * "ratio" of its rate over smtp-source's in the same mode (at least 1.3 reused, 1 new).
 * Skips when smtp-sink or smtp-source is missing.
 */
#include "example_common.h"

#include "config/channel.h"
#include "core/vstring.h"
#include "rewrite/hostlookup.h"
#include "smtp/client.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Messages per iteration in both rows, so the two rates divide like for like.
constexpr int MESSAGES = 100;

// Tries fixed directories in order and returns the first executable as a full path, which execv in
// spawn needs because it does not search PATH. An empty result means the tool is absent.
std::string find(const char *name) {
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// Binding with port 0 lets the kernel pick a free port, and getsockname reads it back. Returns 0
// when either call fails. The port is not reserved once the socket closes, so start the listener
// soon after.
int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Returns the child's pid, or -1 when fork fails; the caller must reap the child with waitpid.
// args[0] has to be a full path.
pid_t spawn(const std::vector<std::string> &args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Keeps the tools' own output out of the benchmark report.
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execv(argv[0], argv.data());
        // _exit, not exit: a child whose execv failed must not run the static destructors
        // inherited from the parent, since ~sink_and_queue would delete the work directory.
        _exit(127);
    }
    return pid;
}

// The shared fixture: a running sink, a private queue and a client context. When `ready` is false
// the rows skip with `why`.
struct sink_and_queue {
    bool ready = false;
    std::string why;
    pid_t sink = -1;
    int port = 0;
    std::string dir;
    mm_channel *channel = nullptr;
    smtp_context *ctx = nullptr;
    std::string body;

    sink_and_queue() {
        const std::string program = find("smtp-sink");
        if (program.empty() || find("smtp-source").empty()) {
            why = "no smtp-sink or smtp-source";
            return;
        }
        // The queue on tmpfs when there is one: the figure is the client's, not the disk's
        // (deleting a delivered file on a loaded disk costs milliseconds in close).
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl_s = base + "/orve_smtpc_bench_XXXXXX";
        char *tmpl = tmpl_s.data();
        if (mkdtemp(tmpl) == nullptr) return;
        // mkdtemp has filled in the X's in place. `dir` is set only now, so after a failure it
        // stays empty and the destructor removes nothing.
        dir = tmpl;
        port = free_port();
        std::vector<std::string> args = {program};
        // smtp-sink requires -u when it runs as root.
        if (geteuid() == 0) args.insert(args.end(), {"-u", "nobody"});
        args.insert(args.end(), {"127.0.0.1:" + std::to_string(port), "100"});
        sink = spawn(args);
        // The sink needs a moment to listen: up to 100 tries with 20 ms pauses, about 2 seconds in
        // all.
        for (int i = 0; i < 100 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!write_tailor(dir.c_str()) || !(QOVAinitialize(0) & 1) || !(QOVAinitialize(1) & 1)) {
            why = "no configuration";
            return;
        }
        std::string name = CHANNEL;
        // The lookup takes the channel name padded with blanks to the full width of ch_chancode.
        name.resize(sizeof(ch_chancode), ' ');
        channel = mm_lookup_channel(name.c_str());
        smtp_environment.max_packet_size = SMTP_PACKET_MAX;
        smtp_environment.max_line_length = SMTP_DATA_LINE_MAX;
        smtpc_init(&ctx, CHANNEL, 1);
        // Sends the client's connections to the local sink, with the port set on the next line.
        initstrings(&ctx->smtp_routing_system, "[127.0.0.1]");
        ctx->smtp_port = port;
        // 16 lines of 63 letters and a newline: 16 * 64 = 1024 bytes, the same size as
        // smtp-source's -l 1024.
        for (int i = 0; i < 16; ++i) body += std::string(63, static_cast<char>('a' + i)) + "\n";
        ready = channel != nullptr && accepts(port);
        if (!ready) why = "smtp-sink did not start";
    }
    ~sink_and_queue() {
        // The context is ended while the library is still initialised and the sink still runs, so
        // this comes before both shutdowns.
        if (ctx != nullptr) smtpc_end(&ctx);
        QOVAdone();
        // The pid is -1 when no sink was started or fork failed, and kill with -1 would signal
        // every process we may signal.
        if (sink > 0) {
            kill(sink, SIGTERM);
            waitpid(sink, nullptr, 0);
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Built on first use and shared by all rows, so both clients talk to the same sink process.
sink_and_queue &place() {
    static sink_and_queue p;
    return p;
}

// Index 1 is one reused connection, 0 a connection per message. smtp_source stores its latest rate
// here for smtpc_dequeue_to_sink to divide by.
double source_rate[2] = {0, 0}; // [reused]

void smtp_source(benchmark::State &state) {
    sink_and_queue &p = place();
    if (!p.ready) {
        state.SkipWithError(p.why.c_str());
        return;
    }
    const bool reused = state.range(0) != 0;
    const std::string program = find("smtp-source");
    for (auto _ : state) {
        std::vector<std::string> args = {program, "-s", "1", "-m", std::to_string(MESSAGES), "-l", "1024"};
        if (reused) args.push_back("-d");
        args.push_back("127.0.0.1:" + std::to_string(p.port));
        // The time covers the whole life of the process, from fork to exit, not just the SMTP
        // dialogue.
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t pid = spawn(args);
        int status = 0;
        waitpid(pid, &status, 0);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        source_rate[reused ? 1 : 0] = MESSAGES / s;
    }
    state.counters["msgs_per_s"] = source_rate[reused ? 1 : 0];
}

void smtpc_dequeue_to_sink(benchmark::State &state) {
    sink_and_queue &p = place();
    if (!p.ready) {
        state.SkipWithError(p.why.c_str());
        return;
    }
    const bool reused = state.range(0) != 0;
    double rate = 0;
    for (auto _ : state) {
        for (int i = 0; i < MESSAGES; ++i)
            if (!enqueue_body(p.body.c_str())) {
                state.SkipWithError("enqueue failed");
                return;
            }
        // The files by name: the queue scan of a long-running context does not look again.
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto &e : std::filesystem::recursive_directory_iterator(p.dir + "/queue/" + CHANNEL, ec))
            if (e.is_regular_file()) files.push_back(e.path().string());
        // An exact count also catches files left over from an earlier iteration, which would
        // otherwise be mixed into this one.
        if (files.size() != static_cast<size_t>(MESSAGES)) {
            state.SkipWithError("queue files missing");
            return;
        }
        // Passed by address to each call, so the session can carry over from one message to the
        // next.
        void *handle = SMTP_NO_SCONTEXT;
        int delivered = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < MESSAGES; ++i) {
            vstring file{};
            orve::cs_set(&file, files[static_cast<size_t>(i)].data(), static_cast<int32_t>(files[static_cast<size_t>(i)].size()));
            // Reused: true only for i = 99, so one connection serves all 100 messages. Otherwise
            // true for each message.
            const bool last = !reused || i == MESSAGES - 1;
            if (smtpc_dequeue(&p.ctx, &handle, &p.channel, &file, last, 0, true, false, smtp_wqx_getmx, smtp_wqx_open,
                              smtp_wqx_close, smtp_wqx_read, smtp_wqx_write) == SMTP_OK)
                ++delivered;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        rate = delivered / s;
        if (delivered != MESSAGES) state.SkipWithError("not every message was delivered");
    }
    state.counters["msgs_per_s"] = rate;
    const double ref = source_rate[reused ? 1 : 0];
    // No ratio when the matching smtp_source row did not run, for example when a filter excluded
    // it.
    if (ref > 0) state.counters["ratio"] = rate / ref;
}

} // namespace

// Registered before the client rows so that source_rate is filled when they read it. The iteration
// count is fixed: 5 * 100 = 500 messages per row.
BENCHMARK(smtp_source)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(smtpc_dequeue_to_sink)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
