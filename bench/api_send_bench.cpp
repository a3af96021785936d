/* api_send_bench.cpp - one 1 KiB text message submitted (data sync on) by QOVA_send, beside
 * the same message through the step-by-step enqueue calls, and beside write + fdatasync +
 * rename of the queue file's bytes, in the same run. The figures are the ratios of the times.
 */
#include "config/init.h"
#include "config/master.h"
#include "os/options.h"
#include "os/tailor.h"
#include "support/charset_tables.h"
#include "support/startup_doubles.h"

#include <orve/os_environment.h>
#include <orve/qova.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Measures the cost of putting one small message into a queue directory in three ways: a single
// QOVA_send call, the separate enqueue calls, and a plain file written, synced and renamed. data()
// creates one fixture on first use; its constructor builds a configuration and queue tree under
// /tmp and starts the library, and its destructor takes both down at process exit. The benchmarks
// share the tcp_relay directory, so they clear it with the timer paused and again after their
// loops.
struct fixture {
    std::string dir;
    bool ok = false;
    std::string queue_file; // the bytes of one submitted message
    fixture() {
        char tmpl[] = "/tmp/orve-send-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string q = dir + "/queue";
        // The empty suffix comes first because mkdir makes no parents: the queue directory must
        // exist before its channel subdirectories.
        for (const char *c : {"", "/l", "/tcp_local", "/tcp_relay"}) mkdir((q + c).c_str(), 0700);
        auto write = [&](const std::string &name, const std::string &text) {
            std::ofstream(dir + "/" + name) << text;
        };
        write("main.cnf", "local.example $U@local.example\n.relay.example $U%$D@tcp_relay\n\n"
                          "l\nlocal.example\n\ntcp_local smtp\ntcp-daemon\n\ntcp_relay smtp\nrelay.example\n");
        write("option.dat", "QUEUE_CACHE_MODE=1\n");
        for (const char *f : {"aliases", "mappings"}) write(f, "");
        std::string t;
        for (const std::string &l :
             {"ORVE_CONFIG_FILE=" + dir + "/main.cnf", "ORVE_OPTION_FILE=" + dir + "/option.dat",
              "ORVE_MAPPING_FILE=" + dir + "/mappings", "ORVE_ALIAS_FILE=" + dir + "/aliases",
              "ORVE_QUEUE=" + q + "/", "ORVE_TMP=" + dir + "/", "ORVE_LOG=" + dir + "/",
              "ORVE_TABLE=" + dir + "/", "ORVE_DB_TMP=" + dir + "/", orve_test::copy_charset_tables(dir)})
            t += l + "\n";
        write("orve_tailor", t);
        setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        orve_test::install_startup_doubles();
        // Clearing the whole structure comes first, or it would wipe the flag set next.
        mm_environment = {};
        mm_environment.force_config_read = 1;
        ok = QOVAinitialize(0) == ORVE__OK;
        os_environment.mm_fsync = 1;
    }
    ~fixture() {
        // The library is shut down before its files are removed. The error_code form keeps a
        // failed removal from throwing out of a destructor.
        QOVAdone();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void empty_relay() {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir + "/queue/tcp_relay", ec))
            std::filesystem::remove(e.path(), ec);
    }
};

fixture &data() {
    static fixture f;
    return f;
}

// Sixteen lines of 63 characters and their LF: 1 KiB of body.
const std::vector<std::string> &body() {
    static const std::vector<std::string> b = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 16; ++i) v.emplace_back(63, static_cast<char>('a' + i));
        return v;
    }();
    return b;
}

// Read position of reader, kept outside it because the callback receives only a buffer and a
// length, no context.
size_t next_line = 0;
// Hands out one line per call, LF included, so the length is 64. After the sixteenth line it
// returns ORVE__EOF and leaves both arguments alone.
int32_t reader(char *buffer, int32_t *length) {
    if (next_line >= body().size()) return ORVE__EOF;
    const std::string &l = body()[next_line++];
    std::memcpy(buffer, l.data(), l.size());
    buffer[l.size()] = '\n';
    *length = static_cast<int32_t>(l.size() + 1);
    return ORVE__OK;
}

void BM_qova_send(benchmark::State &state) {
    fixture &f = data();
    if (!f.ok) return state.SkipWithError("the configuration did not start");
    const char *to = "bob@relay.example", *subject = "one kilobyte";
    QOVA_item_list items[] = {
        {4, const_cast<char *>(to), 0, static_cast<int32_t>(std::strlen(to))},
        {53, const_cast<char *>(subject), 0, static_cast<int32_t>(std::strlen(subject))},
        {56, reinterpret_cast<void *>(reader), 0, 0},
        {0, nullptr, 0, 0},
    };
    int n = 0;
    for (auto _ : state) {
        // Without this reset, reader would report the end at once from the second message on, and
        // the body would be empty.
        next_line = 0;
        if (QOVA_send(items) != ORVE__OK) return state.SkipWithError("QOVA_send failed");
        // Clears the directory after messages 500, 1000 and so on, so its size stays bounded
        // however many iterations the framework asks for.
        if (++n % 500 == 0) {
            state.PauseTiming();
            f.empty_relay();
            state.ResumeTiming();
        }
    }
    f.empty_relay();
}

void BM_step_by_step(benchmark::State &state) {
    fixture &f = data();
    if (!f.ok) return state.SkipWithError("the configuration did not start");
    int n = 0;
    for (auto _ : state) {
        QOVA_nq nq{};
        bool good = QOVAstartMessageEnvelope(&nq, "", 0, "root@local.example", 18) == ORVE__OK &&
                    QOVAaddRecipient(&nq, "bob@relay.example", 17, nullptr, 0) == ORVE__OK &&
                    QOVAstartMessageHeader(&nq) == ORVE__OK && QOVAwriteDate(&nq) == ORVE__OK &&
                    QOVAwriteFrom(&nq, "root@local.example", 18) == ORVE__OK &&
                    QOVAwriteSubject(&nq, "one kilobyte", 12) == ORVE__OK &&
                    QOVAwriteLine(&nq, "MIME-Version: 1.0", 17) == ORVE__OK &&
                    QOVAstartMessageBody(&nq) == ORVE__OK;
        for (const std::string &l : body())
            good = good && QOVAwriteLine(&nq, l.data(), static_cast<int32_t>(l.size())) == ORVE__OK;
        if (!good || QOVAenqueueMessage(&nq) != ORVE__OK) return state.SkipWithError("the enqueue calls failed");
        if (++n % 500 == 0) {
            state.PauseTiming();
            f.empty_relay();
            state.ResumeTiming();
        }
    }
    f.empty_relay();
}

void BM_write_fdatasync_rename(benchmark::State &state) {
    fixture &f = data();
    std::string bytes(1400, 'x'); // about the size of the queue file of the message above
    const std::string d = f.dir + "/queue/tcp_relay/";
    int n = 0;
    for (auto _ : state) {
        const std::string tmp = d + "plain" + std::to_string(n) + ".TMP", fin = d + "plain" + std::to_string(n);
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        // The data is synced before the rename, so the final name never stands for a file whose
        // bytes are still unsynced. A short write counts as a failure.
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            fdatasync(fd) != 0)
            return state.SkipWithError("write failed");
        close(fd);
        if (rename(tmp.c_str(), fin.c_str()) != 0) return state.SkipWithError("rename failed");
        if (++n % 500 == 0) {
            state.PauseTiming();
            f.empty_relay();
            state.ResumeTiming();
        }
    }
    // n starts at 0 again when the framework calls this function anew, so the names repeat;
    // clearing here removes the earlier files.
    f.empty_relay();
}

} // namespace

BENCHMARK(BM_qova_send)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step_by_step)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_write_fdatasync_rename)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
