// Enqueue of a 4 KB message from context creation to the end of the completion, beside
// references measured in the same run:
//   Enqueue/<n>:   mmc_sbinit, n recipients on two channels, the text, mmc_wtend (files synced
//                  with mm_fsync), mmc_sbend.
//   RawCopies/<n>: the same queue-file bytes written by write + fdatasync + rename;
//   RawCopiesDirSync/<n>: the same with the directory synced after each rename, as the
//                  queue-file writer does so that a renamed file survives a crash.
//   SyncLimit:     one 4 KB write + fdatasync: the disk's limit per file.
#include "complete/complete.h"
#include "config/channel.h"
#include "config/master.h"
#include "core/lists.h"
#include "core/vstring.h"
#include "submit/addrtree.h"
#include "submit/context.h"
#include "submit/msgtext.h"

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
#include <vector>

namespace {

constexpr int32_t NO_LIMIT = 2147483647;

// Stands in for the follow-up step of mmc_wtend and reports success at once, so that step adds no
// work to the measurement.
rp_replyval no_followup(LOC_mmc_wtend *, bool, bool) { return 9; }

// Owns the master record and the channel array that the global pointers refer to. It therefore has
// to outlive every enqueue, which the static in env() provides.
struct setup {
    std::string dir;
    mm_master_record master{};
    mm_channel channels[3]{};
    std::string message;
    setup() {
        char tmpl[] = "/tmp/orve_complete_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/queue").c_str(), 0700);
        mkdir((dir + "/raw").c_str(), 0700);
        // The queue directory comes from a tailor file of the bench's own.
        FILE *t = std::fopen((dir + "/tailor").c_str(), "w");
        std::fprintf(t, "ORVE_QUEUE=%s/queue/\nORVE_TMP=%s/\n", dir.c_str(), dir.c_str());
        std::fclose(t);
        setenv("ORVE_TAILOR", (dir + "/tailor").c_str(), 1);
        // Clears every byte, whatever the type's own initialisers had set, so it has to come
        // before the assignments that follow.
        std::memset(static_cast<void *>(&master), 0, sizeof master);
        master.buffer_size = 32768;
        master.block_size = 1024;
        master.max_internal_blocks = 1 << 20;
        master.max_header_blocks = master.max_header_lines = NO_LIMIT;
        master.bounce_global_blocklimit = master.content_global_blocklimit = master.min_channel_blocklimit = NO_LIMIT;
        master.max_header_block_use = master.max_header_line_use = 0.5;
        master.channel_table = channels;
        const char *names[] = {"l", "tcp_local", "tcp_other"};
        for (int i = 0; i < 3; i++) {
            // The base values go in first and the fields below override them; swapping the order
            // could undo the overrides.
            mm_make_channel_base(&channels[i], &master);
            // Channel codes are fixed-width and padded with spaces, without a terminator: "l" is
            // stored as one letter followed by blanks.
            std::memset(channels[i].chancode, ' ', sizeof channels[i].chancode);
            std::memcpy(channels[i].chancode, names[i], std::strlen(names[i]));
            channels[i].sortdirection = 2;
            channels[i].direction = slave_only; // no wake-up datagrams
            // Each channel has its own subdirectory under the queue directory, made once here.
            // clear_queue removes files only, so these remain for the next enqueue.
            mkdir((dir + "/queue/" + names[i]).c_str(), 0700);
        }
        master.channel_table_use = 3;
        mm_master_table = &master;
        mm_local_channel = &channels[0];
        // Keeps Enqueue comparable with the raw copies, which sync each file too.
        os_environment.mm_fsync = 1;
        os_environment.jacket_access = 1;
        mm_set_wtend_followup_routine(no_followup);
        message = "From: sender@x.example\r\nTo: r@x.example\r\nSubject: bench\r\nDate: Sat, 26 Dec 2026 10:00:00 +0000\r\n"
                  "Message-ID: <b@x.example>\r\n\r\n";
        // Pads the body with lines of 72 bytes, CRLF included, until the message holds at least
        // 4096 bytes; it can overshoot by up to 71.
        while (message.size() < 4096)
            message += std::string(70, 'x') + "\r\n";
    }
    ~setup() { std::system(("rm -rf " + dir).c_str()); }
};

setup &env() {
    static setup s;
    return s;
}

// Walks the tree depth first and appends to the list without clearing it. A directory that cannot
// be opened contributes nothing, and an entry whose stat fails is listed as if it were a file.
void files_under(const std::string &d, std::vector<std::string> *out) {
    DIR *dir = opendir(d.c_str());
    if (dir == nullptr)
        return;
    while (dirent *e = readdir(dir)) {
        std::string n = e->d_name;
        // Without this skip the recursion would descend into the same directory again and again.
        if (n == "." || n == "..")
            continue;
        struct stat st;
        std::string p = d + "/" + n;
        if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            files_under(p, out);
        else
            out->push_back(p);
    }
    closedir(dir);
}

void clear_queue() {
    std::vector<std::string> f;
    files_under(env().dir + "/queue", &f);
    for (const auto &p : f)
        unlink(p.c_str());
}

// Follows the order of a real submission: open the context, set its fields, add the recipients,
// write the text, complete, close. The fields are filled in directly, so the cost of parsing
// addresses or commands is not part of the figure.
void enqueue(int n) {
    setup &s = env();
    mm_context *c = nullptr;
    mmc_sbinit(&c);
    c->mm_keep_order = true;
    c->mm_source_channel = &s.channels[0];
    initstrings(&c->mm_return_address, "sender@x.example");
    initstrings(&c->mm_deliver_unique_id, "0BENCH0000000001");
    c->mm_auth_password.length = -1;
    c->mm_message_hash.algorithm = 8;
    c->mm_blocklimit = c->mm_linelimit = c->mm_disklimit = NO_LIMIT;
    c->mm_maxblocks = c->mm_maxlines = c->mm_sensitivitylimit = c->mm_holdlimit = NO_LIMIT;
    for (int i = 0; i < n; i++) {
        // calloc leaves every field not set below at zero.
        auto *a = static_cast<mm_address *>(std::calloc(1, sizeof(mm_address)));
        std::string t = "r" + std::to_string(i) + "@x.example";
        vstring v;
        initstring(&v, t.data(), static_cast<int32_t>(t.size()));
        copysegstring(&a->val, &c->mm_last_val, &v);
        // These are copies of val, so they can only be taken once copysegstring has filled it.
        a->inter = a->initial = a->host = a->val;
        a->disk_quota.length = a->message_quota.length = a->domain_disk_quota.length = a->domain_message_quota.length = -1;
        std::memset(a->original_address_type, ' ', sizeof a->original_address_type);
        a->delivery_receipt = 4;
        // Channel numbers count from one while the array counts from zero. Recipient 0 gets number
        // 2, which is channels[1] or tcp_local; recipient 1 gets 3, which is channels[2] or
        // tcp_other. One recipient thus uses a single channel, and ten are split five and five.
        int ch = 2 + i % 2;
        mm_insert_address(c, &c->mm_channel_addresses[ch], a, &s.channels[ch - 1]);
        c->mm_wadr_out_count++;
    }
    mmc_charwtxt(c, s.message.data(), static_cast<int32_t>(s.message.size()));
    // Aborting keeps a failed completion from being timed as if it were a fast one.
    if (mmc_wtend(c) != 9)
        std::abort();
    mmc_sbend(&c);
}

void BM_Enqueue(benchmark::State &state) {
    for (auto _ : state) {
        enqueue(static_cast<int>(state.range(0)));
        // Emptying the queue is left out of the timing, and doing it every iteration stops the
        // directories from growing and slowing later ones.
        state.PauseTiming();
        clear_queue();
        state.ResumeTiming();
    }
}

// Runs one real enqueue and reads its queue files into memory, so the reference writes the same
// number of files with the same bytes. The originals are deleted before the timed loop starts.
void raw_copies(benchmark::State &state, bool dir_sync) {
    // The bytes the completion writes for this submission.
    enqueue(static_cast<int>(state.range(0)));
    std::vector<std::string> f, contents;
    files_under(env().dir + "/queue", &f);
    for (const auto &p : f) {
        FILE *in = std::fopen(p.c_str(), "rb");
        std::string data;
        char buf[8192];
        size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, in)) > 0)
            data.append(buf, k);
        std::fclose(in);
        contents.push_back(data);
    }
    clear_queue();
    // With no files to copy, the loop would time nothing and the reference would look impossibly
    // fast.
    if (contents.empty()) {
        state.SkipWithError("no queue files found");
        return;
    }
    int serial = 0;
    for (auto _ : state) {
        for (const auto &data : contents) {
            std::string tmp = env().dir + "/raw/f" + std::to_string(serial) + ".TMP";
            // The increment sits in the second name so that both share a number: f0.TMP becomes
            // f0, then f1.TMP becomes f1. The serial is not reset between iterations, so O_EXCL
            // does not meet an old name.
            std::string fin = env().dir + "/raw/f" + std::to_string(serial++);
            int fd = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            // The chain stops at the first failure and fixes the order. Syncing before the rename
            // means the final name never points at data that has not reached the disk.
            if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || fdatasync(fd) != 0 ||
                close(fd) != 0 || rename(tmp.c_str(), fin.c_str()) != 0)
                std::abort();
            // A rename changes the directory, not the file, so it takes an fsync of the directory
            // itself to make the new name durable.
            if (dir_sync) {
                int dfd = open((env().dir + "/raw").c_str(), O_RDONLY | O_DIRECTORY);
                if (dfd < 0 || fsync(dfd) != 0 || close(dfd) != 0)
                    std::abort();
            }
            state.PauseTiming();
            unlink(fin.c_str());
            state.ResumeTiming();
        }
    }
}

void BM_RawCopies(benchmark::State &state) { raw_copies(state, false); }
void BM_RawCopiesDirSync(benchmark::State &state) { raw_copies(state, true); }

// Rewrites the same 4096 bytes at offset 0. After the first pass the file no longer grows, so
// fdatasync has no new size to write along with the data.
void BM_SyncLimit(benchmark::State &state) {
    std::string p = env().dir + "/raw/sync";
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    std::string block(4096, 'x');
    for (auto _ : state) {
        if (pwrite(fd, block.data(), block.size(), 0) != 4096 || fdatasync(fd) != 0)
            std::abort();
    }
    close(fd);
}

// The argument is the number of recipients, and the raw copies take the same values so that their
// rows pair up with Enqueue.
BENCHMARK(BM_Enqueue)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCopies)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCopiesDirSync)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncLimit)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
