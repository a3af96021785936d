// Locked shared files: vector writes, update transactions (with a concurrent reader process),
// creates that must not replace, mappings, copies and the name-level calls.
#include "os/afile_support.h"

#include "core/fatal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using afile_test::AfileTest;
using afile_test::eventually;
using afile_test::lock_seen_by_other_process;

// Tests the locked-file calls on real files, checking return codes, errno, record flags and what
// is left on disk. An update starts with afupdateBegin, which gives a second record on the name
// plus ".NEW"; the test writes to that record and ends with afupdateEnd, which moves it onto the
// name, or afupdateCancel, which removes it. Counters from afile_stats are compared with a value
// read just before, as earlier calls have already raised them. inode_of and exists ask the system
// directly, so they do not depend on the calls under test.
ino_t inode_of(const std::string &p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_ino;
}

// lstat does not follow links, so a dangling link counts as existing. Any failure of lstat reads
// as "not there".
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST_F(AfileTest, VectorWriteBatchesAndConsumesTheArray) {
    AFILE *af = open_ok(path("v"), AF_WRITE | AF_CREATE);
    std::vector<std::string> parts;
    std::vector<struct iovec> iov;
    std::string expect;
    // Every fifth part is empty: 8 of the 40, at 0, 5 and so on up to 35, which leaves 32 with
    // data.
    for (int i = 0; i < 40; ++i)
        parts.push_back(i % 5 == 0 ? "" : "part" + std::to_string(i) + ";");
    // The vectors point into the strings of `parts`, so `parts` must not grow or change from here
    // until the writes are done.
    for (auto &p : parts) {
        iov.push_back({p.data(), p.size()});
        expect += p;
    }
    auto &stats = orve::afile_stats();
    const long before = stats.writev_calls.load();
    EXPECT_EQ(afwritev(af, iov.data(), static_cast<int>(iov.size())),
              static_cast<ssize_t>(expect.size()));
    // 32 buffers with data: two batches of 16 after skipping the empty ones in each window.
    const long calls = stats.writev_calls.load() - before;
    EXPECT_GE(calls, 3);
    EXPECT_LE(calls, 4);
    // afwritev uses the array up by setting each length to 0; a caller that wants to write the
    // same data again has to rebuild it.
    for (const auto &v : iov) EXPECT_EQ(v.iov_len, 0u);
    // Nothing left to write: no system call.
    EXPECT_EQ(afwritev(af, iov.data(), static_cast<int>(iov.size())), 0);
    EXPECT_EQ(stats.writev_calls.load() - before, calls);
    afclose(&af);
    EXPECT_EQ(orve_test::read_file(path("v")), expect);
}

TEST_F(AfileTest, VectorWriteBatchesOfAtMostSixteen) {
    AFILE *af = open_ok(path("v"), AF_WRITE | AF_CREATE);
    std::vector<std::string> parts(40, "xy");
    std::vector<struct iovec> iov;
    for (auto &p : parts) iov.push_back({p.data(), p.size()});
    const long before = orve::afile_stats().writev_calls.load();
    EXPECT_EQ(afwritev(af, iov.data(), 40), 80);
    // With no empty entries the number of calls is exact, unlike the range in the test above.
    EXPECT_EQ(orve::afile_stats().writev_calls.load() - before, 3) << "16 + 16 + 8";
    afclose(&af);
    std::string expect;
    for (const auto &p : parts) expect += p;
    EXPECT_EQ(orve_test::read_file(path("v")), expect);
}

// An empty handler is enough: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt the blocked write.
void on_signal(int) {}

TEST_F(AfileTest, VectorWriteRetriesAfterASignal) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end is opened first because opening a FIFO for writing waits for a reader.
    // O_NONBLOCK lets this open return without a writer, and makes the reads of the drain loop
    // fail at once when the pipe is empty.
    const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    AFILE *af = open_ok(fifo, AF_WRITE);
    ASSERT_NE(af, nullptr);
    // Fill the pipe so that the vector write blocks before writing anything.
    const int fl = fcntl(af->fd, F_GETFL);
    fcntl(af->fd, F_SETFL, fl | O_NONBLOCK);
    char junk[4096] = {};
    size_t filled = 0;
    // Whole 4096-byte blocks go in until one is refused, then single bytes, so the loop ends only
    // when not even one byte fits. `filled` counts the junk that the reader must later skip.
    for (;;) {
        ssize_t n = write(af->fd, junk, sizeof junk);
        if (n <= 0) {
            n = write(af->fd, junk, 1);
            if (n <= 0) break;
        }
        filled += static_cast<size_t>(n);
    }
    // Back to blocking mode, or afwritev would fail with EAGAIN instead of waiting in the system
    // call.
    fcntl(af->fd, F_SETFL, fl);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_signal; // no SA_RESTART: the blocked call returns EINTR
    sigaction(SIGUSR1, &sa, &old);

    std::string a(3000, 'a'), b(3000, 'b');
    struct iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    std::atomic<bool> started{false};
    // -2 is neither a byte count nor the -1 of a failed call, so a value never assigned would
    // show.
    ssize_t written = -2;
    pthread_t handle{};
    const long retries = orve::afile_stats().eintr_retries.load();
    std::thread t([&] {
        // The handle is stored before `started` is set; waiting for the flag makes it valid for
        // pthread_kill below.
        handle = pthread_self();
        started = true;
        written = afwritev(af, iov, 2);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // Interrupt the writer until the layer has retried at least once.
    const bool retried = eventually([&] {
        // One signal could arrive before the thread has blocked, so another is sent at each check
        // until the retry counter moves or the two seconds are over.
        pthread_kill(handle, SIGUSR1);
        return orve::afile_stats().eintr_retries.load() > retries;
    });
    // Drain the pipe so the write can finish.
    std::string got;
    char buf[8192];
    // Two vectors of 3000 bytes follow the junk. The pipe has to be emptied before the join, as
    // the writer cannot finish while it is full.
    while (got.size() < filled + 6000) {
        ssize_t n = read(rd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    // The old handler returns only after the join, when no more signals are being sent to the
    // thread.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(retried);
    EXPECT_EQ(written, 6000);
    EXPECT_EQ(got.substr(filled), a + b);
    afclose(&af);
    close(rd);
}

TEST_F(AfileTest, UpdateRestoresTheSavedLock) {
    orve_test::write_file(path("u"), "old");
    AFILE *old = open_ok(path("u"), AF_READ | AF_WRITE | AF_UPDATE | AF_SHLOCK);
    AFILE *fresh = nullptr;
    // Beginning an update raises the shared lock to an exclusive one and remembers the shared one,
    // which both ways of ending the update bring back.
    ASSERT_EQ(afupdateBegin(old, &fresh), 0);
    EXPECT_TRUE(old->flags & AF_EXLOCK);
    EXPECT_TRUE(fresh->flags & AF_EXLOCK);
    EXPECT_TRUE(fresh->flags & AF_UPDATE);
    EXPECT_EQ(std::string(fresh->fname), path("u") + ".NEW");
    EXPECT_EQ(std::string(old->fname), path("u"));
    // Cancel: the new file goes, the old record is shared again.
    afupdateCancel(old, &fresh);
    EXPECT_EQ(fresh, nullptr);
    EXPECT_FALSE(exists(path("u.NEW")));
    EXPECT_TRUE(old->flags & AF_SHLOCK);
    EXPECT_FALSE(old->flags & AF_EXLOCK);
    // Asked from a child process, because a process never sees its own fcntl locks as a conflict.
    EXPECT_EQ(lock_seen_by_other_process(path("u")), F_RDLCK);
    // Commit: the new record bears the name and holds the shared lock; the old one is closed.
    ASSERT_EQ(afupdateBegin(old, &fresh), 0);
    ASSERT_EQ(afwrite(fresh, "new content", 11), 11);
    // With a last argument of 0 the old record is closed and set to null, and `fresh` carries on
    // under the plain name.
    ASSERT_EQ(afupdateEnd(&old, &fresh, 0), 0);
    EXPECT_EQ(old, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::string(fresh->fname), path("u"));
    EXPECT_TRUE(fresh->flags & AF_SHLOCK);
    EXPECT_EQ(lock_seen_by_other_process(path("u")), F_RDLCK);
    EXPECT_EQ(orve_test::read_file(path("u")), "new content");
    EXPECT_FALSE(exists(path("u.NEW")));
    // From no lock, keeping the old record: the new record closes, the old stays open.
    ASSERT_EQ(aflock(fresh, 0, 0, 0), 0);
    AFILE *next = nullptr;
    ASSERT_EQ(afupdateBegin(fresh, &next), 0);
    afwrite(next, "third", 5);
    // With a last argument of 1 the roles swap: `next` is committed, closed and set to null, while
    // `fresh` stays open on the file that has just lost its name.
    ASSERT_EQ(afupdateEnd(&fresh, &next, 1), 0);
    EXPECT_EQ(next, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(read_all(fresh), "new content") << "the kept record is on the replaced file";
    afclose(&fresh);
    EXPECT_EQ(orve_test::read_file(path("u")), "third");
    EXPECT_EQ(lock_seen_by_other_process(path("u")), F_UNLCK);
}

TEST_F(AfileTest, ReaderProcessSeesOldOrNewContentNeverAMix) {
    const std::string f = path("u");
    // Each text is a single repeated letter, so a mixed or short read equals neither of them.
    const std::string a(6000, 'A'), b(6000, 'B');
    orve_test::write_file(f, a);
    constexpr int READS = 300;
    constexpr int UPDATES = 300;
    // Empties the stdio buffers before the fork, so that the child does not inherit unwritten
    // output.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int bad = 0;
        for (int i = 0; i < READS && bad == 0; ++i) {
            AFILE *r = nullptr;
            if (afopen(f.c_str(), 0, AF_READ | AF_SHLOCK | AF_UPDATE, &r) != 0) _exit(2);
            if (afreopen(r, nullptr) != 0) _exit(3);
            std::string s;
            char buf[1024];
            ssize_t n;
            while ((n = afread(r, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
            if (s != a && s != b) bad = 1;
            afclose(&r);
        }
        // _exit ends the child without running the fixture's teardown or the remaining tests a
        // second time.
        _exit(bad);
    }
    AFILE *w = open_ok(f, AF_READ | AF_WRITE | AF_UPDATE);
    for (int i = 0; i < UPDATES; ++i) {
        AFILE *n = nullptr;
        ASSERT_EQ(afupdateBegin(w, &n), 0);
        // The file starts as `a`, so even rounds write `b` and every update changes the content.
        const std::string &text = i % 2 == 0 ? b : a;
        // Six separate writes keep the new file incomplete for longer, which gives a reader more
        // chance to catch a partial file if it were ever visible under the name.
        for (int k = 0; k < 6; ++k) ASSERT_EQ(afwrite(n, text.data() + k * 1000, 1000), 1000);
        ASSERT_EQ(afupdateEnd(&w, &n, 0), 0);
        // The commit has closed the old record, so the new one must take its place for the next
        // round.
        w = n;
    }
    afclose(&w);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a mixed read; 2, 3: open or reopen failed";
}

TEST_F(AfileTest, CommitSyncsTheNewFileWhenAsked) {
    orve_test::write_file(path("u"), "old");
    auto &stats = orve::afile_stats();
    // The loop value is both the setting and the number of fsyncs expected: 0 adds none, 1 adds
    // one.
    for (int sync : {0, 1}) {
        os_environment.mm_fsync = sync;
        AFILE *old = open_ok(path("u"), AF_READ | AF_WRITE | AF_UPDATE);
        AFILE *n = nullptr;
        ASSERT_EQ(afupdateBegin(old, &n), 0);
        afwrite(n, "new", 3);
        // Read after the write, so that only the commit's own syncs are counted.
        const long before = stats.fsyncs.load();
        ASSERT_EQ(afupdateEnd(&old, &n, 0), 0);
        EXPECT_EQ(stats.fsyncs.load() - before, sync);
        afclose(&n);
    }
}

TEST_F(AfileTest, CreatesThatMustNotReplace) {
    // afupdateCreate on an existing name: EEXIST and no ".NEW" left.
    orve_test::write_file(path("there"), "x");
    AFILE *af = nullptr;
    EXPECT_EQ(afupdateCreate(path("there").c_str(), 0, AF_READ | AF_WRITE, &af), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(exists(path("there.NEW")));
    // A create committed normally.
    ASSERT_EQ(afupdateCreate(path("c").c_str(), 0, AF_READ | AF_WRITE, &af), 0);
    // Until the commit the data exists only under the ".NEW" name.
    EXPECT_TRUE(exists(path("c.NEW")));
    EXPECT_FALSE(exists(path("c")));
    afwrite(af, "made", 4);
    // There is no old record to replace, so null is passed; this is also what makes the commit
    // refuse a name that has appeared meanwhile, as the next case shows.
    ASSERT_EQ(afupdateEnd(nullptr, &af, 0), 0);
    EXPECT_EQ(std::string(af->fname), path("c"));
    EXPECT_TRUE(af->flags & AF_EXLOCK) << "without an old record the new one keeps the lock";
    afclose(&af);
    EXPECT_EQ(orve_test::read_file(path("c")), "made");
    // The name appears while the new file is written: EEXIST and the ".NEW" file is gone.
    ASSERT_EQ(afupdateCreate(path("d").c_str(), 0, AF_READ | AF_WRITE, &af), 0);
    orve_test::write_file(path("d"), "someone else");
    EXPECT_EQ(afupdateEnd(nullptr, &af, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    // A failed commit still closes the new record and clears the pointer, so the caller has
    // nothing to cancel.
    EXPECT_EQ(af, nullptr);
    EXPECT_FALSE(exists(path("d.NEW")));
    EXPECT_EQ(orve_test::read_file(path("d")), "someone else");
    // An update begun from a created record names its new file once.
    ASSERT_EQ(afupdateCreate(path("e").c_str(), 0, AF_READ | AF_WRITE, &af), 0);
    ASSERT_EQ(afupdateEnd(nullptr, &af, 0), 0);
    AFILE *n = nullptr;
    ASSERT_EQ(afupdateBegin(af, &n), 0);
    // After its commit the record is named "e", not "e.NEW"; otherwise this update would create
    // "e.NEW.NEW".
    EXPECT_EQ(std::string(n->fname), path("e") + ".NEW");
    afupdateCancel(af, &n);
    afclose(&af);
    // A failed rename cancels: the name became a directory while the new file was written.
    orve_test::write_file(path("r"), "old");
    AFILE *d = open_ok(path("r"), AF_READ | AF_WRITE | AF_UPDATE | AF_SHLOCK);
    ASSERT_EQ(afupdateBegin(d, &n), 0);
    ASSERT_EQ(unlink(path("r").c_str()), 0);
    ASSERT_EQ(mkdir(path("r").c_str(), 0700), 0);
    // A regular file cannot be renamed over a directory, which gives the EISDIR expected below;
    // the file inside also keeps the directory from being empty.
    orve_test::write_file(path("r/inside"), "");
    EXPECT_EQ(afupdateEnd(&d, &n, 0), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(n, nullptr);
    EXPECT_FALSE(exists(path("r.NEW")));
    // Unlike after a successful commit, the old record stays open here and the caller still has to
    // close it.
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->flags & AF_SHLOCK) << "the old record is back to its lock";
    afclose(&d);
}

TEST_F(AfileTest, DeleteUnderTheLock) {
    orve_test::write_file(path("del"), "x");
    EXPECT_EQ(afupdateDelete(path("del").c_str()), 0);
    EXPECT_FALSE(exists(path("del")));
    EXPECT_EQ(afupdateDelete(path("del").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // afcloseDelete reports a name it could not remove.
    orve_test::write_file(path("gone"), "x");
    AFILE *af = open_ok(path("gone"), AF_READ);
    // Removing the name behind the record's back makes the delete step fail; the record is closed
    // and the pointer cleared all the same.
    unlink(path("gone").c_str());
    EXPECT_EQ(afcloseDelete(&af), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(af, nullptr);
    orve_test::write_file(path("t"), "x");
    af = open_ok(path("t"), AF_READ | AF_WRITE | AF_CLOSEDEL);
    // A record opened with AF_CLOSEDEL refuses to be truncated by throwing, yet afcloseDelete
    // still works on it afterwards.
    EXPECT_THROW(aftruncate(af, 0), orve::fatal_error);
    EXPECT_EQ(afcloseDelete(&af), 0);
    EXPECT_FALSE(exists(path("t")));
}

TEST_F(AfileTest, MappingReusesItsSlack) {
    orve_test::write_file(path("m"), "");
    AFILE *af = open_ok(path("m"), AF_READ | AF_MAP);
    // Both outputs start with values that are wrong for an empty file, so the checks prove that
    // the call sets them to null and 0.
    const char *addr = reinterpret_cast<const char *>(1);
    size_t len = 99;
    ASSERT_EQ(afmapread(af, 0, 0, &addr, &len), 0);
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(len, 0u);
    orve_test::write_file(path("m"), std::string(100, 'q'));
    // A size of 0 asks for the file's current size: 100 + 8192 is 8292, and the next multiple of
    // 8192 is 16384.
    ASSERT_EQ(afmapread(af, 0, 0, &addr, &len), 0);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(len, 16384u) << "100 + 8192 rounded up to 8192";
    EXPECT_EQ(std::string(addr, 100), std::string(100, 'q'));
    const char *first = addr;
    // Growth within the slack reuses the mapping.
    orve_test::write_file(path("m"), std::string(9000, 'r'));
    // 9000 bytes still fit in the 16384 mapped, so address and length stay the same and the new
    // bytes show through the existing mapping.
    ASSERT_EQ(afmapread(af, 0, 0, &addr, &len), 0);
    EXPECT_EQ(addr, first);
    EXPECT_EQ(len, 16384u);
    EXPECT_EQ(addr[8999], 'r');
    // Beyond it, a new mapping; with AF_MAP_EXACT exactly the size asked for.
    ASSERT_EQ(afmapread(af, 20000, AF_MAP_EXACT, &addr, &len), 0);
    EXPECT_EQ(len, 20000u);
    EXPECT_EQ(afunmap(af), 0);
    EXPECT_EQ(af->mapaddr, nullptr);
    // Unmapping with nothing mapped succeeds, so callers need not keep track.
    EXPECT_EQ(afunmap(af), 0);
    afclose(&af);
    af = open_ok(path("m"), AF_READ);
    // Mapping needs a record opened with AF_MAP; without it the call throws rather than returning
    // -1.
    EXPECT_THROW(afmapread(af, 0, 0, &addr, &len), orve::fatal_error);
    afclose(&af);
}

TEST_F(AfileTest, CopyLinksOrCopies) {
    orve_test::write_file(path("src"), "payload");
    ASSERT_EQ(afcopyfile(path("src").c_str(), path("dst").c_str(), 0), 0);
    EXPECT_EQ(inode_of(path("dst")), inode_of(path("src"))) << "same file system: a hard link";
    EXPECT_EQ(afcopyfile(path("src").c_str(), path("dst").c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    // Replacing an existing file copies over it.
    orve_test::write_file(path("other"), "older and longer text");
    // The last argument allows replacing. The 7 bytes of "payload" must also cut off the rest of
    // the longer old text, and the inode check shows that this is a copy and not a link.
    ASSERT_EQ(afcopyfile(path("src").c_str(), path("other").c_str(), 1), 0);
    EXPECT_EQ(orve_test::read_file(path("other")), "payload");
    EXPECT_NE(inode_of(path("other")), inode_of(path("src")));
    // An empty source gives an empty copy.
    orve_test::write_file(path("empty"), "");
    orve_test::write_file(path("e2"), "x");
    // No bytes are copied here, so the old "x" goes only if the destination is truncated as well.
    ASSERT_EQ(afcopyfile(path("empty").c_str(), path("e2").c_str(), 1), 0);
    EXPECT_EQ(orve_test::read_file(path("e2")), "");
    // Across file systems the hard link fails and the bytes are copied.
    struct stat here {
    }, shm{};
    // This check stands after the cases that need one file system, so they run even where the rest
    // is skipped.
    if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system to copy across";
    // The process id keeps parallel runs apart. A leftover of the same name is removed first, as a
    // copy that may not replace would fail with EEXIST.
    const std::string far = "/dev/shm/orve-afcopy-" + std::to_string(getpid());
    unlink(far.c_str());
    ASSERT_EQ(afcopyfile(path("src").c_str(), far.c_str(), 0), 0);
    EXPECT_EQ(orve_test::read_file(far), "payload");
    unlink(far.c_str());
    EXPECT_EQ(afcopyfile(path("missing").c_str(), far.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // The destination is created before the missing source is noticed, so a caller has to remove
    // the empty file itself, as the next line does.
    EXPECT_TRUE(exists(far)) << "the destination stays as created";
    unlink(far.c_str());
}

TEST_F(AfileTest, NamesAndDirectories) {
    ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
    for (const char *n : {"a", "bb", ".hidden"})
        orve_test::write_file(path(std::string("d/") + n), "12345");
    AFDIR *dir = nullptr;
    ASSERT_EQ(afopendir(path("d").c_str(), &dir), 0);
    std::set<std::string> names;
    const char *name = nullptr;
    int len = 0;
    // Any non-zero return ends the loop. The set below shows that "." and ".." are left out while
    // other names with a leading dot are listed.
    while (afreaddir(dir, &name, &len) == 0) {
        EXPECT_EQ(static_cast<size_t>(len), std::strlen(name));
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "bb", ".hidden"}));
    EXPECT_EQ(afclosedir(&dir), 0);
    EXPECT_EQ(dir, nullptr);
    // Closing a directory pointer that is already null succeeds.
    EXPECT_EQ(afclosedir(&dir), 0);
    EXPECT_EQ(afopendir(path("nodir").c_str(), &dir), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(afexists(path("d/a").c_str()), 0);
    EXPECT_EQ(afexists(path("d/zz").c_str()), -1);
    off_t size = 0;
    EXPECT_EQ(afgetsize(path("d/bb").c_str(), &size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(afdelete(path("d/a").c_str()), 0);
    EXPECT_EQ(afdelete(path("d/a").c_str()), -1);
    // The directory moves with its contents, so the remaining files are deleted through the new
    // name before afrmdir can succeed.
    EXPECT_EQ(afmovedir(path("d").c_str(), path("e").c_str()), 0);
    EXPECT_EQ(afrmdir(path("e").c_str()), -1) << "not empty";
    afdelete(path("e/bb").c_str());
    afdelete(path("e/.hidden").c_str());
    EXPECT_EQ(afrmdir(path("e").c_str()), 0);
}

TEST_F(AfileTest, TransferAndStatusCalls) {
    AFILE *af = open_ok(path("t"), AF_READ | AF_WRITE | AF_CREATE);
    char buf[16];
    EXPECT_EQ(afread(af, buf, 0), 0);
    EXPECT_EQ(afwrite(af, "", 0), 0);
    EXPECT_EQ(afwrite(af, "0123456789", 10), 10);
    off_t pos = -1;
    // 2 counts from the end, as SEEK_END does: 10 - 4 gives 6, which leaves the 4 bytes that the
    // next read returns before the 0 for end of file.
    EXPECT_EQ(afseek(af, -4, 2, &pos), 0);
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(afread(af, buf, sizeof buf), 4);
    EXPECT_EQ(afread(af, buf, sizeof buf), 0);
    EXPECT_EQ(aftruncate(af, 3), 0);
    // Truncating marks the stored status as out of date; afquery then fetches it again, so it
    // reports 3 and not an old size.
    EXPECT_EQ(af->stat_valid, 0);
    off_t size = 0;
    time_t mtime = 0;
    EXPECT_EQ(afquery(af, &size, &mtime), 0);
    EXPECT_EQ(size, 3);
    EXPECT_GT(mtime, 0);
    EXPECT_EQ(af->stat_valid, 1);
    EXPECT_EQ(afsync(af), 0);
    // A position before the start of the file is refused.
    EXPECT_EQ(afseek(af, -100, 0, &pos), -1);
    EXPECT_EQ(errno, EINVAL);
    afclose(&af);
}

} // namespace
