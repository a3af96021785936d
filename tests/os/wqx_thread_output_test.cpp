// The thread diagnostics writers: the copy buffer and the errno line, the conditional writer,
// hex dumps, per-thread log files (stream and Unix I/O mode) and the set-up order.
#include "os/server_output_fixture.h"

#include "core/fatal.h"
#include "core/vstring.h"
#include "os/wqx.h"

#include <cerrno>
#include <dirent.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

const char STAMP[] = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9][0-9]: ";

// Gives bare names, not paths, in the order readdir returns them. A directory that cannot be
// opened gives an empty list, which the callers catch by checking the size first.
std::vector<std::string> files_with_prefix(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    closedir(d);
    return out;
}

// Number of this process's descriptors open on a file whose path starts with `prefix`.
int open_descriptors_on(const std::string &prefix) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    // -1 differs from the 0 a caller expects, so an unreadable /proc fails the check instead of
    // passing it.
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not terminate its result, hence the string built from k. The entries "."
        // and ".." are no links, give -1 and are not counted.
        const ssize_t k = readlink(link.c_str(), target, sizeof target - 1);
        if (k > 0 && std::string(target, static_cast<size_t>(k)).rfind(prefix, 0) == 0) ++n;
    }
    closedir(d);
    return n;
}

using WqxThreadOutput = orve_test::ServerOutputTest;

TEST_F(WqxThreadOutput, CopyAndErrnoLine) {
    capture_trace();
    char copy[WQX_COPY_BYTES];
    errno = ENOENT;
    wqx_write_message(copy, 1, "open %s failed", "queue");
    EXPECT_EQ(errno, ENOENT);
    // In the copy the errno text follows the message directly, with no stamp or line feed between
    // them; the trace below gets the same two texts as separate stamped lines.
    EXPECT_STREQ(copy, "open queue failed    Error: No such file or directory");
    EXPECT_TRUE(std::regex_match(trace_text(),
                                 std::regex(std::string("^") + STAMP + "open queue failed\n" +
                                            STAMP + "    Error: No such file or directory\n$")))
        << trace_text();

    // The search further down starts at this offset, so text from the first message cannot satisfy
    // it.
    const size_t before = trace_text().size();
    errno = 9999;
    wqx_write_message(copy, 1, "x");
    EXPECT_STREQ(copy, "x(No formatted text for errno = 9999)");
    EXPECT_NE(trace_text().find("(No formatted text for errno = 9999)\n", before),
              std::string::npos);

    // The conditional writer fills the copy whether or not it writes.
    const size_t mark = trace_text().size();
    // A first argument of 0 holds back the trace but not the formatting. The next call shows the
    // reverse: written to the trace, with a null copy buffer accepted.
    wqx_write_message_cond(0, copy, 0, "quiet %d", 1);
    EXPECT_STREQ(copy, "quiet 1");
    EXPECT_EQ(trace_text().size(), mark);
    wqx_write_message_cond(1, nullptr, 0, "loud %d", 2);
    wqx_write_message_simple("simple %s", "line");
    EXPECT_TRUE(std::regex_match(trace_text().substr(mark),
                                 std::regex(std::string("^") + STAMP + "loud 2\n" + STAMP +
                                            "simple line\n$")))
        << trace_text();
}

TEST_F(WqxThreadOutput, CopyIsBoundedAt1023Characters) {
    capture_trace();
    // Eight bytes more than the writer may use serve as a guard area. The fill with 'q' makes a
    // write into it visible.
    char copy[WQX_COPY_BYTES + 8];
    memset(copy, 'q', sizeof copy);
    const std::string big(400, 'z');
    // Set after the string is built, because an allocation may change errno.
    errno = ENOENT;
    wqx_write_message(copy, 1, "%s", big.c_str());
    // The line is cut at 257 characters by the formatter; the errno line follows it directly.
    EXPECT_EQ(std::string(copy), std::string(257, 'z') + "    Error: No such file or directory");
    EXPECT_EQ(copy[WQX_COPY_BYTES], 'q') << "nothing written beyond the buffer";
}

TEST_F(WqxThreadOutput, HexDump) {
    capture_trace();
    // Twenty bytes make one full row of 16 and a row of 4. In the character column 0x1F and 0x80
    // become dots, while 0x20 and 0x7F appear as themselves. The expected literal is split after
    // \x7F, since the E and F that follow would otherwise be read as more hex digits.
    const unsigned char bytes[20] = {'A', 'B', 'C', 'D', 0x1F, 0x80, 0x20, 0x7F, 'E', 'F',
                                     'G', 'H', 'I',  'J',  'K',  'L',  'w',  'x',  'y', 'z'};
    wqx_write_message_hex_dump(bytes, sizeof bytes, "P>", "dump of %d bytes", 20);
    const std::string full = "     P> 41424344 1F80207F 45464748 494A4B4C  ABCD.. \x7F"
                             "EFGHIJKL\n";
    // The three absent groups take 8 digits and a separating space each, so 3 * 9 = 27 spaces pad
    // the row. The two spaces before the character column stay as in a full row.
    const std::string last = "     P> 7778797A" + std::string(27, ' ') + "  wxyz\n";
    const std::string t = trace_text();
    EXPECT_TRUE(std::regex_match(t.substr(0, t.find('\n') + 1),
                                 std::regex(std::string("^") + STAMP + "dump of 20 bytes\n$")))
        << t;
    EXPECT_EQ(t.substr(t.find('\n') + 1), full + last);
    EXPECT_EQ(full.find("ABCD"), last.find("wxyz")) << "character columns line up";

    const size_t mark = t.size();
    // With a length of 0 only the heading line is written, with no empty row after it.
    wqx_write_message_hex_dump(bytes, 0, "", "empty");
    EXPECT_TRUE(std::regex_match(trace_text().substr(mark),
                                 std::regex(std::string("^") + STAMP + "empty\n$")));
}

TEST_F(WqxThreadOutput, EachThreadGetsItsOwnFileClosedAtExit) {
    // Two threads name their files at once: the unique-name counter needs real locks (without
    // them both threads can draw the same name and share one file).
    orve_test::install_pthread_hooks();
    // The destructor takes the hooks out even when an ASSERT leaves the test early. Declared
    // before the threads, it also runs after they are gone.
    struct hooks_off {
        ~hooks_off() { orve_test::remove_mutex_hooks(); }
    } off;
    vstring base;
    orve::cs_sets(&base, path("thr").c_str());
    wqx_write_thread_output_init(&base);
    auto body = [](const char *who) {
        for (int i = 0; i < 3; ++i) wqx_write_message_simple("%s line %d", who, i);
    };
    std::thread a(body, "alpha"), b(body, "beta");
    a.join();
    b.join();
    // Cleared only after both joins, while no thread can still be writing through it. Left in
    // place, it would serve later tests in this process.
    os_environment.output_proc = nullptr;
    const auto files = files_with_prefix(dir_, "thr-");
    ASSERT_EQ(files.size(), 2u);
    std::string both;
    for (const auto &f : files) {
        // The unique part is 16 digits or capital letters after the base and a hyphen.
        EXPECT_TRUE(std::regex_match(f, std::regex("^thr-[0-9A-Z]{16}$"))) << f;
        const std::string t = orve_test::read_file(path(f));
        const bool alpha = t.find("alpha line 2\n") != std::string::npos;
        const bool beta = t.find("beta line 2\n") != std::string::npos;
        // Comparing the two flags for inequality is an exclusive or: a file shared by both threads
        // gives true and true, an empty one false and false, and both fail.
        EXPECT_NE(alpha, beta) << "one thread per file: " << t;
        both += t;
    }
    EXPECT_NE(both.find("alpha line 0"), std::string::npos);
    EXPECT_NE(both.find("beta line 0"), std::string::npos);
    // The threads never close anything themselves, so a count of 0 shows that their ending did it.
    EXPECT_EQ(open_descriptors_on(path("thr-")), 0) << "files are closed when the threads end";
}

TEST_F(WqxThreadOutput, UnwritableBaseDiscardsTheLog) {
    // The directories in this path do not exist, so the file cannot be created. The thread must
    // still end normally, with its line dropped.
    vstring base;
    orve::cs_sets(&base, path("no/such/dir/thr").c_str());
    wqx_write_thread_output_init(&base);
    std::thread t([] { wqx_write_message_simple("lost line"); });
    t.join();
    os_environment.output_proc = nullptr;
    // The complaint goes to the server output, as the thread has no log of its own to hold it. It
    // takes two lines, the second with the system's reason.
    const std::string s = server_text();
    EXPECT_TRUE(std::regex_search(s, std::regex(std::string(STAMP) +
                                                "Cannot create log file; discarding log\n" +
                                                STAMP + "No such file or directory")))
        << s;
    EXPECT_EQ(s.find("lost line"), std::string::npos);
}

TEST_F(WqxThreadOutput, UnixModeFilesAreOwnerOnlyAndLinesCut) {
    const std::string base = path("unix");
    // The set-up changes process-wide state, so it runs in a child and leaves this process as it
    // was. The parent judges only the exit code and the file left on disk.
    const int rc = orve_test::run_in_child([&] {
        vstring b;
        orve::cs_sets(&b, base.c_str());
        wqx_write_thread_unix_init(&b);
        std::thread t([] {
            const std::string big(400, 'u');
            wqx_write_message_simple("%s", big.c_str());
            vstring v;
            orve::cs_sets(&v, "tail");
            // Without WQX_NO_NEWLINE the raw text still gets its line feed, which is the only one
            // expected in the file.
            const uint32_t raw = WQX_NO_STAMP;
            wqx_write_thread_output_file(&v, &raw);
        });
        t.join();
        return 0;
    });
    ASSERT_EQ(rc, 0);
    const auto files = files_with_prefix(dir_, "unix-");
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(path(files[0]).c_str(), &st), 0);
    // Group and others must have no access at all, whatever the umask of the run.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string t = orve_test::read_file(path(files[0]));
    // 13 characters of stamp, then the text up to 255 characters in all, without its line feed.
    ASSERT_GE(t.size(), 255u);
    EXPECT_TRUE(std::regex_match(t.substr(0, 13), std::regex(STAMP)));
    // After the stamp 255 - 13 = 242 characters remain for the text. The line feed falls to the
    // cut, so "tail" continues on the same line.
    EXPECT_EQ(t.substr(13), std::string(255 - 13, 'u') + "tail\n");
}

TEST_F(WqxThreadOutput, ServerInitAfterThreadInitIsFatalWithCodeZero) {
    const std::string base = path("late");
    const int rc = orve_test::run_in_child([&] {
        wqx_write_server_output_nil();
        vstring b;
        orve::cs_sets(&b, base.c_str());
        wqx_write_thread_output_init(&b);
        // The fatal error must end the child here with code 0. The 7 below is returned only if the
        // set-up comes back, so the parent can tell the two apart.
        orve::guarded_void([] { wqx_write_server_output_init(); });
        return 7;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
