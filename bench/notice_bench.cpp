// One delivery status notification of a failed recipient of a 4 KB message, written by the
// completion (files synced with mm_fsync), beside the same bytes written in the same run:
//   Notice:           mmc_sbinit, one failed-recipient entry, the text, mmc_wtend, mmc_sbend;
//   RawNotice:        the notice file's bytes by write + fdatasync + rename;
//   RawNoticeDirSync: the same with the directory synced after the rename, as the queue-file
//                     writer does so that a renamed file survives a crash.
// The ratio of Notice to RawNotice is the figure asked for (within 1.3).
#include "complete/complete.h"
#include "config/channel.h"
#include "config/master.h"
#include "core/vstring.h"
#include "submit/context.h"
#include "submit/msgtext.h"
#include "submit/recipient.h"

#include <orve/os_environment.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Times a complete failure notice against plain writes of the same bytes. One shared setup, built
// on first use, creates a scratch tree and points the process-wide configuration at it. A notice
// run leaves its file in the process queue directory; the raw benchmarks make one such file, read
// it back as their payload and then write it again and again. Each file is unlinked with the clock
// stopped, so the directory holds a single notice whenever it is searched.
constexpr int32_t NO_LIMIT = 2147483647;

// Global pointers are set to this object's own members, so it must stay at one address for as long
// as the benchmarks run.
struct setup {
    std::string dir, message;
    mm_master_record master{};
    mm_channel channels[2]{};
    setup() {
        char tmpl[] = "/tmp/orve_notice_bench_XXXXXX";
        // mkdtemp replaces the XXXXXX in place, which is why the template is a writable array.
        dir = mkdtemp(tmpl);
        // Parents come before children, since mkdir creates one level only.
        for (const char *d : {"/queue", "/queue/l", "/queue/process", "/raw"})
            mkdir((dir + d).c_str(), 0700);
        FILE *t = std::fopen((dir + "/tailor").c_str(), "w");
        std::fprintf(t, "ORVE_QUEUE=%s/queue/\nORVE_TMP=%s/\nORVE_LANG=%s/lang/\n", dir.c_str(), dir.c_str(),
                     ORVE_SOURCE_DIR);
        std::fclose(t);
        setenv("ORVE_TAILOR", (dir + "/tailor").c_str(), 1);
        // Must come before the assignments below, which it would otherwise wipe out.
        std::memset(static_cast<void *>(&master), 0, sizeof master);
        master.buffer_size = 32768;
        master.block_size = 1024;
        master.max_internal_blocks = 1 << 20;
        master.max_header_blocks = master.max_header_lines = NO_LIMIT;
        master.bounce_global_blocklimit = master.content_global_blocklimit = master.min_channel_blocklimit = NO_LIMIT;
        master.max_header_block_use = master.max_header_line_use = 0.5;
        master.lines_to_return = 20;
        master.notary_quote = '%';
        initstrings(&master.return_address, "postmaster@x.example");
        master.channel_table = channels;
        const char *names[] = {"l", "process"};
        for (int i = 0; i < 2; i++) {
            mm_make_channel_base(&channels[i], &master);
            // Channel codes are padded with blanks and carry no terminating NUL: "l" is one letter
            // followed by blanks.
            std::memset(channels[i].chancode, ' ', sizeof channels[i].chancode);
            std::memcpy(channels[i].chancode, names[i], std::strlen(names[i]));
            channels[i].direction = slave_only; // no wake-up datagrams
            channels[i].sendpost = never_send;
        }
        initstrings(&channels[0].official_hostname, "x.example");
        master.channel_table_use = 2;
        // Counts from one: 2 stands for channels[1], the "process" entry.
        master.process_channel_index = 2;
        mm_master_table = &master;
        mm_local_channel = &channels[0];
        os_environment.mm_fsync = 1;
        os_environment.jacket_access = 1;
        mm_set_wtend_followup_routine(nullptr); // the completion's own writer
        message = "From: sender@x.example\r\nTo: r@x.example\r\nSubject: bench\r\nDate: Sat, 26 Dec 2026 10:00:00 +0000\r\n"
                  "Message-ID: <b@x.example>\r\n\r\n";
        // Each added line is 72 bytes, so the message ends between 4096 and 4167 bytes long.
        while (message.size() < 4096)
            message += std::string(70, 'x') + "\r\n";
    }
    // Runs at normal program exit, because the only instance is the static one in env().
    ~setup() { std::system(("rm -rf " + dir).c_str()); }
};

setup &env() {
    static setup s;
    return s;
}

std::string process_dir() { return env().dir + "/queue/process"; }

// Returns the last entry whose name does not start with a dot, or an empty string when there is
// none. The result is unambiguous only while the directory holds one such file.
std::string only_file() {
    std::string found;
    if (DIR *d = opendir(process_dir().c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                found = process_dir() + "/" + e->d_name;
        closedir(d);
    }
    return found;
}

// Takes one message through the completion, from mmc_sbinit to mmc_sbend on the same context. The
// recipient entry goes in before the text, and mmc_wtend then finishes the message. A result other
// than 9 aborts the program, so a failed run is never reported as a time.
void notice() {
    setup &s = env();
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    c->mm_source_channel = &s.channels[0];
    initstrings(&c->mm_return_address, "sender@x.example");
    initstrings(&c->mm_deliver_unique_id, "0BENCH0000000001");
    c->mm_auth_password.length = -1;
    c->mm_message_hash.algorithm = 8;
    c->mm_blocklimit = c->mm_linelimit = c->mm_disklimit = NO_LIMIT;
    c->mm_maxblocks = c->mm_maxlines = c->mm_sensitivitylimit = c->mm_holdlimit = NO_LIMIT;
    // Address types are blank-padded arrays too, so "rfc822" is copied without its NUL over the
    // blanks.
    char blank[MM_ADR_TYPE], rfc[MM_ADR_TYPE];
    std::memset(blank, ' ', sizeof blank);
    std::memset(rfc, ' ', sizeof rfc);
    std::memcpy(rfc, "rfc822", 6);
    vstring none, adr, why;
    none.length = 0;
    initstrings(&adr, "nobody@nowhere.invalid");
    initstrings(&why, "550 5.1.1 no such user");
    vstring sender = c->mm_return_address; // mmc_wnadr works on its own copy
    mmc_wnadr(c, &sender, blank, &none, rfc, &adr, mm_action_failed, 0, mm_status_value{5, 1, 1}, &why,
              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 20);
    mmc_charwtxt(c, s.message.data(), static_cast<int32_t>(s.message.size()));
    if (mmc_wtend(c) != 9)
        std::abort();
    mmc_sbend(&c);
}

void BM_Notice(benchmark::State &state) {
    for (auto _ : state) {
        notice();
        // Finding and removing the file is kept out of the measured time.
        state.PauseTiming();
        unlink(only_file().c_str());
        state.ResumeTiming();
    }
}

// Runs the completion once, untimed, to get real notice bytes, so both sides of the comparison
// write the same amount.
void raw_notice(benchmark::State &state, bool dir_sync) {
    notice();
    const std::string path = only_file();
    std::string data;
    if (FILE *in = std::fopen(path.c_str(), "rb")) {
        char buf[8192];
        size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, in)) > 0)
            data.append(buf, k);
        std::fclose(in);
    }
    unlink(path.c_str());
    // Without a payload there is nothing to compare; the error is reported and the function
    // returns before the timing loop starts.
    if (data.empty()) {
        state.SkipWithError("no notice file");
        return;
    }
    int serial = 0;
    for (auto _ : state) {
        std::string tmp = env().dir + "/raw/f" + std::to_string(serial) + ".TMP";
        // The increment comes here, after the temporary name has used the number: f0.TMP becomes
        // f0, then f1.TMP becomes f1.
        std::string fin = env().dir + "/raw/f" + std::to_string(serial++);
        int fd = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        // The data is synced before the rename, so the final name does not appear ahead of its
        // contents. The tests short-circuit: if open failed, write fails on descriptor -1 and the
        // program aborts.
        if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || fdatasync(fd) != 0 ||
            close(fd) != 0 || rename(tmp.c_str(), fin.c_str()) != 0)
            std::abort();
        if (dir_sync) {
            // fdatasync covered the file's data, not its new name; the rename is an entry in the
            // directory, which needs its own fsync.
            int dfd = open((env().dir + "/raw").c_str(), O_RDONLY | O_DIRECTORY);
            if (dfd < 0 || fsync(dfd) != 0 || close(dfd) != 0)
                std::abort();
        }
        state.PauseTiming();
        unlink(fin.c_str());
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(data.size());
}

void BM_RawNotice(benchmark::State &state) { raw_notice(state, false); }
void BM_RawNoticeDirSync(benchmark::State &state) { raw_notice(state, true); }

} // namespace

// Wall-clock time is used because waiting for a disk sync takes hardly any CPU time and would
// otherwise go almost uncounted.
BENCHMARK(BM_Notice)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawNotice)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawNoticeDirSync)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
