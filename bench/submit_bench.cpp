// Submission paths beside references measured in the same run:
//   Copy/<body>:   one queue copy (10 recipients) from mmc_create_message to mmc_close_line
//                  with data sync, beside the same bytes written by write + fdatasync + rename,
//                  and the disk's sync limit (one-block write + fdatasync).
//   CopyRecipients/<n>: one queue copy of a 4 KiB message to 10,000 recipients, from
//                  mmc_create_message through the recipient calls to mmc_close_line, beside
//                  CopyRecipientsReference: the very bytes of that queue file (taken from a copy
//                  made before the timing) written by write + fdatasync + rename. Target: at most
//                  3 times the reference.
//   Text:          mmc_charwtxt over a 1 MB body, beside a memchr + memcpy line splitter.
//   Insert:        10^5 recipients through mm_insert_address, beside std::set of the texts.
#include "config/channel.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "log/logentry.h"
#include "submit/addrtree.h"
#include "submit/context.h"
#include "submit/msgtext.h"
#include "submit/queuefile.h"

#include <orve/os_environment.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct setup {
    std::string dir;
    mm_master_record master{};
    mm_channel channel{};
    setup() {
        char tmpl[] = "/tmp/orve_submit_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/queue").c_str(), 0700);
        mkdir((dir + "/queue/tcp_local").c_str(), 0700);
        setenv("ORVE_QUEUE", (dir + "/queue").c_str(), 1);
        std::memset(&master, 0, sizeof master);
        master.buffer_size = 32768;
        master.block_size = 1024;
        master.max_internal_blocks = 1 << 20;
        master.max_header_blocks = master.max_header_lines = 2147483647;
        master.channel_table_use = 4;
        mm_master_table = &master;
        std::memset(&channel, 0, sizeof channel);
        std::memset(channel.chancode, ' ', sizeof channel.chancode);
        std::memcpy(channel.chancode, "tcp_local", 9);
        channel.sortdirection = 2;
        os_environment.mm_fsync = 1;
    }
    ~setup() { std::system(("rm -rf " + dir).c_str()); }
};

setup &env() {
    static setup s;
    return s;
}

std::vector<std::string> body_lines(size_t bytes) {
    std::vector<std::string> lines;
    size_t total = 0;
    for (int i = 0; total < bytes; i++) {
        std::string l = "Line " + std::to_string(i) + " of the message body, some words to fill it up.";
        total += l.size() + 2;
        lines.push_back(l);
    }
    return lines;
}

// One message to `count` recipients, queued on the bench channel.
struct copy_run {
    mm_context *c = nullptr;
    vstringl *segs = nullptr;
    std::vector<mm_address> rcpts;
    std::vector<std::string> lines;

    copy_run(setup &s, int64_t count, size_t body) : rcpts(static_cast<size_t>(count)), lines(body_lines(body)) {
        mmc_sbinit(&c);
        c->mm_source_channel = c->mm_destination_channel = c->mm_real_channel = &s.channel;
        initstrings(&c->mm_return_address, "sender@example.com");
        for (size_t i = 0; i < rcpts.size(); i++) {
            mm_address &r = rcpts[i];
            std::memset(&r, 0, sizeof(mm_address));
            vstring v;
            initstrings(&v, ("rcpt" + std::to_string(i) + "@example.org").c_str());
            copysegstring(&r.val, &segs, &v);
            r.inter = r.val;
            r.disk_quota.length = r.message_quota.length = -1;
            r.domain_disk_quota.length = r.domain_message_quota.length = -1;
        }
    }
    ~copy_run() {
        dispose_vstringl_list(&segs);
        mmc_sbend(&c);
    }
    // The enqueue entries of a copy are written to the log once the message is complete; the
    // bench drops them between copies instead, so that they do not pile up.
    void forget_log_entries() { log_dispose_entries(&c->mm_log_entries, &c->mm_log_vstrings); }
    // Writes the copy and returns the name of the queue file.
    std::string queue() {
        int32_t sd, e1, e2;
        mmc_create_message(c, &env().channel, 0, 1, &sd, &e1, &e2);
        mmc_message_envelope_begin(c, &rcpts[0]);
        int32_t pr = 276, pf = 0;
        vstring cur, to, orig, inter;
        to.length = orig.length = 0;
        for (auto &r : rcpts)
            mmc_message_envelope_recipient(c, &r, &pr, &pf, nullptr, &cur, &to, &orig, &inter);
        char buf[1100];
        for (auto &l : lines) {
            std::memcpy(buf, l.data(), l.size());
            mmc_write_line(c, MM_QUEUE_OUTPUT, buf, static_cast<int32_t>(l.size()));
        }
        mmc_close_line(c, MM_QUEUE_OUTPUT);
        return std::string(c->mm_final_filename.body, static_cast<size_t>(c->mm_final_filename.length));
    }
};

// The reference of a queue copy: `data` written to a temporary file in 32 KiB writes, its data
// synced, the file renamed to its final name and the directory synced, once per iteration.
void write_sync_rename(benchmark::State &state, const setup &s, const std::string &data) {
    const std::string tmp = s.dir + "/queue/tcp_local/ref.TMP", fin = s.dir + "/queue/tcp_local/ref.00";
    for (auto _ : state) {
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        for (size_t off = 0; off < data.size(); off += 32768)
            benchmark::DoNotOptimize(write(fd, data.data() + off, std::min<size_t>(32768, data.size() - off)));
        fdatasync(fd);
        close(fd);
        rename(tmp.c_str(), fin.c_str());
        int dfd = open((s.dir + "/queue/tcp_local").c_str(), O_RDONLY | O_DIRECTORY);
        fsync(dfd);
        close(dfd);
        state.PauseTiming();
        unlink(fin.c_str());
        state.ResumeTiming();
    }
}

// Queue copies of one message, each removed (with its log entries) outside the timing.
void queue_copies(benchmark::State &state, int64_t recipients, size_t body) {
    copy_run run(env(), recipients, body);
    for (auto _ : state) {
        const std::string name = run.queue();
        state.PauseTiming();
        unlink(name.c_str());
        run.forget_log_entries();
        state.ResumeTiming();
    }
}

void BM_Copy(benchmark::State &state) {
    queue_copies(state, 10, static_cast<size_t>(state.range(0)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CopyRecipients(benchmark::State &state) {
    queue_copies(state, state.range(0), 4096);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The queue file's bytes: one copy made by the library and read back.
std::string queued_bytes(int64_t count) {
    copy_run run(env(), count, 4096);
    const std::string name = run.queue();
    std::string data;
    if (FILE *f = std::fopen(name.c_str(), "rb")) {
        char block[65536];
        for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
            data.append(block, n);
        std::fclose(f);
    }
    unlink(name.c_str());
    return data;
}

void BM_CopyRecipientsReference(benchmark::State &state) {
    setup &s = env();
    const std::string data = queued_bytes(state.range(0));
    if (data.empty()) {
        state.SkipWithError("the library's queue copy could not be read back");
        return;
    }
    write_sync_rename(state, s, data);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["file_bytes"] = static_cast<double>(data.size());
}

void BM_CopyReference(benchmark::State &state) {
    setup &s = env();
    auto lines = body_lines(static_cast<size_t>(state.range(0)));
    std::string data;
    for (int i = 0; i < 12; i++)
        data += "t;1\r\n";
    for (auto &l : lines)
        data += l + "\r\n";
    write_sync_rename(state, s, data);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SyncLimit(benchmark::State &state) {
    setup &s = env();
    std::string p = s.dir + "/sync";
    int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
    char block[4096] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pwrite(fd, block, sizeof block, 0));
        fdatasync(fd);
    }
    close(fd);
}

std::string message_text() {
    std::string t = "Subject: bench\r\nFrom: a@example.com\r\n\r\n";
    for (auto &l : body_lines(1 << 20))
        t += l + "\r\n";
    return t;
}

void BM_Text(benchmark::State &state) {
    env();
    std::string t = message_text();
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    c->mm_source_channel = &env().channel;
    for (auto _ : state) {
        for (size_t off = 0; off < t.size(); off += 8192)
            mmc_charwtxt(c, t.data() + off, static_cast<int32_t>(std::min<size_t>(8192, t.size() - off)));
        mmc_wkill(c);
        c->mm_message_size = c->mm_header_size = mm_size_record{0, 0, 0};
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
    mmc_sbend(&c);
}

void BM_TextReference(benchmark::State &state) {
    std::string t = message_text();
    std::vector<char> store(t.size() + 4 * 40000);
    for (auto _ : state) {
        size_t out = 0;
        const char *p = t.data(), *end = p + t.size();
        while (p < end) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            size_t n = static_cast<size_t>((nl ? nl : end) - p);
            if (n > 0 && p[n - 1] == '\r')
                n--;
            std::memcpy(store.data() + out, p, n);
            out += n;
            p = nl ? nl + 1 : end;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
}

void BM_Insert(benchmark::State &state) {
    env();
    std::vector<vstring> addrs(100000);
    for (int i = 0; i < 100000; i++)
        initstrings(&addrs[i], ("user" + std::to_string((i * 7919) % 100000) + "@example.org").c_str());
    for (auto _ : state) {
        mm_context *c = nullptr;
        mmc_sbinit(&c);
        vstringl *segs = nullptr;
        for (auto &a : addrs) {
            auto *n = static_cast<mm_address *>(std::calloc(1, sizeof(mm_address)));
            copysegstring(&n->val, &segs, &a);
            if (mm_insert_address(c, &c->mm_channel_addresses[1], n, &env().channel) != nullptr)
                std::free(n);
        }
        state.PauseTiming();
        dispose_vstringl_list(&segs);
        mmc_sbend(&c);
        state.ResumeTiming();
    }
}

void BM_InsertReference(benchmark::State &state) {
    std::vector<std::string> addrs(100000);
    for (int i = 0; i < 100000; i++)
        addrs[i] = "user" + std::to_string((i * 7919) % 100000) + "@example.org";
    for (auto _ : state) {
        std::set<std::string> s;
        for (auto &a : addrs)
            s.insert(a);
        benchmark::DoNotOptimize(s.size());
    }
}

BENCHMARK(BM_Copy)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_CopyReference)->Arg(4096)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_CopyRecipients)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyRecipientsReference)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncLimit)->UseRealTime();
BENCHMARK(BM_Text);
BENCHMARK(BM_TextReference);
BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertReference)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
