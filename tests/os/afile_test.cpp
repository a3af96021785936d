// Locked shared files: open flags and modes, name limits, directory creation, and the locks
// that records of one process share (threads, a second process checking with F_GETLK, kept
// descriptors, upgrades, reopens after a replacement, direct records).
#include "os/afile_support.h"

#include "core/fatal.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using afile_test::AfileTest;
using afile_test::eventually;
using afile_test::fd_open;
using afile_test::lock_seen_by_other_process;

// A path of exactly n characters under dir, in components short enough for the system.
std::string path_of_length(const std::string &dir, size_t n) {
    std::string p = dir;
    while (p.size() + 1 < n) {
        const size_t left = n - p.size() - 1;
        if (left > 200) {
            p += "/" + std::string(150, 'd');
        } else {
            p += "/" + std::string(left, 'f');
        }
    }
    return p;
}

mode_t mode_of(const std::string &p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST_F(AfileTest, FlagsGiveAccessModesAndCreationModes) {
    orve_test::write_file(path("f"), "abc");
    struct row {
        int flags;
        int access;
        bool append;
    };
    for (const row &r : {row{AF_READ, O_RDONLY, false}, row{AF_WRITE, O_WRONLY, false},
                         row{AF_READ | AF_WRITE, O_RDWR, false}, row{0, O_RDONLY, false},
                         row{AF_WRITE | AF_APPEND, O_WRONLY, true}}) {
        AFILE *af = open_ok(path("f"), r.flags);
        ASSERT_NE(af, nullptr);
        const int fl = fcntl(af->fd, F_GETFL);
        EXPECT_EQ(fl & O_ACCMODE, r.access) << r.flags;
        EXPECT_EQ((fl & O_APPEND) != 0, r.append) << r.flags;
        EXPECT_EQ(afclose(&af), 0);
        EXPECT_EQ(af, nullptr);
    }
    // Creation modes (no creation mask here); others never get write permission.
    struct mrow {
        int flags;
        mode_t mode;
    };
    int i = 0;
    for (const mrow &m : {mrow{0, 0600}, mrow{AF_WORLDREAD, 0644}, mrow{AF_GROUPREAD, 0640},
                          mrow{AF_GROUPWRITE, 0620}, mrow{AF_WORLDWRITE, 0620},
                          mrow{AF_GROUPREAD | AF_GROUPWRITE | AF_WORLDREAD, 0664}}) {
        const std::string name = path("new" + std::to_string(i++));
        AFILE *af = open_ok(name, AF_WRITE | AF_CREATE | m.flags);
        afclose(&af);
        EXPECT_EQ(mode_of(name), m.mode) << m.flags;
    }
    // AF_EXCL refuses an existing file; AF_TRUNC empties one.
    AFILE *af = nullptr;
    EXPECT_EQ(afopen(path("f").c_str(), 0, AF_WRITE | AF_CREATE | AF_EXCL, &af), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(af, nullptr);
    af = open_ok(path("f"), AF_WRITE | AF_TRUNC);
    afclose(&af);
    EXPECT_EQ(orve_test::read_file(path("f")), "");
}

TEST_F(AfileTest, NameLimits) {
    const std::string longest = path_of_length(dir_, 1023);
    ASSERT_EQ(longest.size(), 1023u);
    AFILE *af = nullptr;
    ASSERT_EQ(afopen(longest.c_str(), 0, AF_WRITE | AF_CREATE | AF_MKPATH, &af), 0)
        << strerror(errno);
    EXPECT_EQ(af->flen, 1023);
    afclose(&af);
    const std::string too_long = path_of_length(dir_, 1024);
    EXPECT_EQ(afopen(too_long.c_str(), 0, AF_WRITE | AF_CREATE | AF_MKPATH, &af), -1);
    EXPECT_EQ(errno, EINVAL);
    // With the ".NEW" extension the longest name is 1019 characters.
    const std::string newext = path_of_length(dir_, 1019);
    ASSERT_EQ(afopen(newext.c_str(), 0, AF_WRITE | AF_CREATE | AF_NEWEXT | AF_MKPATH, &af), 0)
        << strerror(errno);
    EXPECT_EQ(af->flen, 1023);
    EXPECT_EQ(std::string(af->fname), newext + ".NEW");
    EXPECT_TRUE(af->flags & AF_EXLOCK) << "AF_NEWEXT implies the exclusive lock";
    afclose(&af);
    EXPECT_EQ(afopen(path_of_length(dir_, 1020).c_str(), 0, AF_WRITE | AF_CREATE | AF_NEWEXT, &af),
              -1);
    EXPECT_EQ(errno, EINVAL);
    // An explicit length takes only that much of the text; a NUL inside it is refused.
    orve_test::write_file(path("short"), "x");
    const std::string with_tail = path("short") + "IGNORED";
    ASSERT_EQ(afopen(with_tail.c_str(), static_cast<int>(path("short").size()), AF_READ, &af), 0);
    EXPECT_EQ(std::string(af->fname), path("short"));
    afclose(&af);
    const std::string with_nul = path("short") + std::string(1, '\0') + "x";
    EXPECT_EQ(afopen(with_nul.c_str(), static_cast<int>(with_nul.size()), AF_READ, &af), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(AfileTest, MakePath) {
    // Existing directory: EEXIST; existing plain file: ENOTDIR; the parents are made.
    EXPECT_EQ(afmkpath(dir_.c_str(), 0), -1);
    EXPECT_EQ(errno, EEXIST);
    orve_test::write_file(path("plain"), "");
    EXPECT_EQ(afmkpath(path("plain").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(afmkpath((path("a/b/c") + "//").c_str(), AF_GROUPREAD), 0);
    EXPECT_EQ(mode_of(path("a")), 0750u);
    EXPECT_EQ(mode_of(path("a/b/c")), 0750u);
    EXPECT_EQ(afmkpath(std::string(1023, 'x').c_str(), 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // A record opened with AF_MKPATH creates the missing directories with search bits added
    // to each read or write bit asked for.
    struct row {
        int flags;
        mode_t dir;
    };
    int i = 0;
    for (const row &r : {row{0, 0700}, row{AF_WORLDREAD, 0755}, row{AF_GROUPWRITE, 0730},
                         row{AF_WORLDWRITE, 0731}}) {
        const std::string d = path("m" + std::to_string(i++));
        AFILE *af = open_ok(d + "/sub/file", AF_WRITE | AF_CREATE | AF_MKPATH | r.flags);
        ASSERT_NE(af, nullptr);
        afclose(&af);
        EXPECT_EQ(mode_of(d), r.dir) << r.flags;
        EXPECT_EQ(mode_of(d + "/sub"), r.dir) << r.flags;
    }
    // Without AF_CREATE the directories are made but the missing file stays an error.
    AFILE *af = nullptr;
    EXPECT_EQ(afopen(path("n/file").c_str(), 0, AF_READ | AF_MKPATH, &af), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(AfileTest, ExclusiveLockOfOneThreadBlocksAnotherRecord) {
    orve_test::write_file(path("f"), "data");
    for (int second : {AF_EXLOCK, AF_SHLOCK}) {
        AFILE *a = open_ok(path("f"), AF_READ | AF_WRITE | AF_EXLOCK);
        std::atomic<bool> got{false};
        AFILE *b = nullptr;
        std::thread t([&] {
            EXPECT_EQ(afopen(path("f").c_str(), 0, AF_READ | AF_WRITE | second, &b), 0);
            got = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(got.load()) << "the second record must wait";
        EXPECT_EQ(aflock(a, 0, 0, 0), 0);
        t.join();
        EXPECT_TRUE(got.load());
        EXPECT_TRUE(b->flags & second);
        EXPECT_EQ(lock_seen_by_other_process(path("f")), second == AF_EXLOCK ? F_WRLCK : F_RDLCK);
        EXPECT_EQ(afclose(&b), 0);
        EXPECT_EQ(afclose(&a), 0);
        EXPECT_EQ(lock_seen_by_other_process(path("f")), F_UNLCK);
    }
}

TEST_F(AfileTest, SharedHoldersShareOneSystemLock) {
    orve_test::write_file(path("f"), "data");
    auto &stats = orve::afile_stats();
    const long before = stats.lock_requests.load();
    AFILE *a = open_ok(path("f"), AF_READ | AF_SHLOCK);
    AFILE *b = nullptr;
    std::thread t([&] { b = open_ok(path("f"), AF_READ | AF_SHLOCK); });
    t.join();
    EXPECT_EQ(stats.lock_requests.load() - before, 1) << "the second holder joins";
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_RDLCK);
    // Releasing one of two holders makes no request; the lock stays.
    EXPECT_EQ(aflock(a, 0, 0, 0), 0);
    EXPECT_EQ(stats.lock_requests.load() - before, 1);
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_RDLCK);
    // A record without a lock cannot release one.
    EXPECT_EQ(aflock(a, 0, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(aflock(b, 0, 0, 0), 0);
    EXPECT_EQ(stats.lock_requests.load() - before, 2) << "the last release unlocks";
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_UNLCK);
    afclose(&a);
    afclose(&b);
    // A closed record has no lock to change.
    AFILE closed{};
    closed.fd = -1;
    EXPECT_EQ(aflock(&closed, AF_SHLOCK, 0, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(AfileTest, ClosedRecordsKeepTheirDescriptorsWhileTheLockIsHeld) {
    orve_test::write_file(path("f"), "data");
    AFILE *holder = open_ok(path("f"), AF_READ | AF_WRITE | AF_EXLOCK);
    // Seventeen closes: eight kept inline, then the overflow array and one growth.
    std::vector<int> kept;
    for (int i = 0; i < 17; ++i) {
        AFILE *r = open_ok(path("f"), AF_READ);
        kept.push_back(r->fd);
        EXPECT_EQ(afclose(&r), 0);
    }
    for (int fd : kept) EXPECT_TRUE(fd_open(fd)) << fd;
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_WRLCK) << "closing kept the lock";
    EXPECT_EQ(aflock(holder, 0, 0, 0), 0);
    for (int fd : kept) EXPECT_FALSE(fd_open(fd)) << fd;
    // With no lock, a closed record's descriptor goes at once.
    AFILE *r = open_ok(path("f"), AF_READ);
    const int fd = r->fd;
    afclose(&r);
    EXPECT_FALSE(fd_open(fd));
    // The last record's close drops the entry and its kept descriptors.
    ASSERT_EQ(aflock(holder, AF_SHLOCK, 0, 0), 0);
    r = open_ok(path("f"), AF_READ);
    const int fd2 = r->fd;
    afclose(&r);
    EXPECT_TRUE(fd_open(fd2));
    EXPECT_EQ(afclose(&holder), 0);
    EXPECT_FALSE(fd_open(fd2));
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_UNLCK);
}

TEST_F(AfileTest, UpgradesAndDowngrades) {
    orve_test::write_file(path("f"), "data");
    AFILE *a = open_ok(path("f"), AF_READ | AF_WRITE | AF_SHLOCK);
    AFILE *b = open_ok(path("f"), AF_READ | AF_WRITE | AF_SHLOCK);
    // Another record of the process holds the shared lock: no upgrade without waiting.
    EXPECT_EQ(aflock(a, AF_EXLOCK | AF_NDELAY, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(a->flags & AF_SHLOCK);
    // A waiting upgrade goes through once the other holder lets go.
    std::atomic<bool> up{false};
    std::thread t([&] {
        EXPECT_EQ(aflock(a, AF_EXLOCK, 0, 0), 0);
        up = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(up.load());
    EXPECT_EQ(aflock(b, 0, 0, 0), 0);
    t.join();
    EXPECT_TRUE(a->flags & AF_EXLOCK);
    EXPECT_FALSE(a->flags & AF_SHLOCK);
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_WRLCK);
    // Downgrading keeps the file locked throughout.
    EXPECT_EQ(aflock(a, AF_SHLOCK, 0, 0), 0);
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_RDLCK);
    afclose(&b);
    afclose(&a);
}

TEST_F(AfileTest, ProgrammingErrorsStop) {
    orve_test::write_file(path("f"), "data");
    AFILE *af = nullptr;
    EXPECT_THROW(afopen(path("f").c_str(), 0, AF_READ | AF_EXLOCK | AF_SHLOCK, &af),
                 orve::fatal_error);
    EXPECT_THROW(afopen(path("f").c_str(), 0, AF_READ | AF_UPDATE | AF_NATIVE, &af),
                 orve::fatal_error);
    EXPECT_THROW(afopen(nullptr, 0, AF_READ, &af), orve::fatal_error);
    af = open_ok(path("f"), AF_READ | AF_SHLOCK);
    EXPECT_THROW(aflock(af, AF_SHLOCK, 0, 0), orve::fatal_error) << "the lock it holds";
    EXPECT_THROW(aflock(af, AF_EXLOCK, 5, 0), orve::fatal_error) << "another range";
    EXPECT_EQ(aflock(af, 0x4, 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    afclose(&af);
}

// A peer that holds a write lock on the file, and on a line from us puts a new file in its
// place by rename before it lets go.
constexpr const char *PY_REPLACE_WHILE_LOCKED = "import fcntl,os,sys\n"
                                                "f=open(sys.argv[1],'r+')\n"
                                                "fcntl.lockf(f,fcntl.LOCK_EX)\n"
                                                "print('locked',flush=True)\n"
                                                "sys.stdin.read()\n"
                                                "open(sys.argv[1]+'.tmp','w').write('new')\n"
                                                "os.rename(sys.argv[1]+'.tmp',sys.argv[1])\n";

// True when /proc/locks shows a lock request of this process waiting.
bool waiting_lock_of_this_process() {
    std::ifstream in("/proc/locks");
    std::string line;
    const std::string me = " " + std::to_string(getpid()) + " ";
    while (std::getline(in, line))
        if (line.find("->") != std::string::npos && line.find(me) != std::string::npos) return true;
    return false;
}

TEST_F(AfileTest, WaitingUpdateOpenEndsOnTheReplacementFile) {
    orve_test::write_file(path("f"), "old");
    orve_test::python_peer peer(PY_REPLACE_WHILE_LOCKED, path("f"));
    ASSERT_EQ(peer.ready(), "locked");
    AFILE *af = nullptr;
    int rc = -2;
    std::thread t([&] {
        rc = afopen(path("f").c_str(), 0, AF_READ | AF_WRITE | AF_EXLOCK | AF_UPDATE, &af);
    });
    ASSERT_TRUE(eventually(waiting_lock_of_this_process)) << "the open waits for the peer's lock";
    peer.finish();
    t.join();
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(read_all(af), "new");
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_WRLCK);
    int changed = -1;
    EXPECT_EQ(afchanged(af, &changed, nullptr), 0);
    EXPECT_EQ(changed, 0);
    afclose(&af);
}

TEST_F(AfileTest, ReopenFollowsTheNameAndKeepsTheLock) {
    orve_test::write_file(path("f"), "one");
    AFILE *af =
        open_ok(path("f"), AF_READ | AF_WRITE | AF_CREATE | AF_TRUNC | AF_UPDATE | AF_SHLOCK);
    ASSERT_NE(af, nullptr);
    EXPECT_FALSE(af->flags & (AF_CREATE | AF_TRUNC)) << "open-only flags are cleared";
    afwrite(af, "one", 3);
    int did = -1;
    EXPECT_EQ(afreopen(af, &did), 0);
    EXPECT_EQ(did, 0);
    // Replaced twice in a row.
    orve_test::write_file(path("t"), "two");
    ASSERT_EQ(rename(path("t").c_str(), path("f").c_str()), 0);
    int changed = -1;
    time_t mtime = 0;
    EXPECT_EQ(afchanged(af, &changed, &mtime), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_GT(mtime, 0);
    orve_test::write_file(path("t"), "three");
    ASSERT_EQ(rename(path("t").c_str(), path("f").c_str()), 0);
    EXPECT_EQ(afreopen(af, &did), 0);
    EXPECT_EQ(did, 1);
    EXPECT_TRUE(af->flags & AF_SHLOCK);
    EXPECT_EQ(read_all(af), "three") << "the reopen did not truncate";
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_RDLCK);
    afclose(&af);
    EXPECT_EQ(orve_test::read_file(path("f")), "three");
    // afchanged needs AF_UPDATE and somewhere to answer.
    af = open_ok(path("f"), AF_READ);
    EXPECT_EQ(afchanged(af, &changed, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    afclose(&af);
}

TEST_F(AfileTest, DuplicateRecordHoldsNoLockAndKeepsTheOriginalLocked) {
    orve_test::write_file(path("f"), "data");
    AFILE *a = open_ok(path("f"), AF_READ | AF_WRITE | AF_EXLOCK);
    AFILE *d = nullptr;
    ASSERT_EQ(afdup2(a, &d), 0);
    EXPECT_NE(d->fd, a->fd);
    EXPECT_FALSE(d->flags & (AF_EXLOCK | AF_SHLOCK));
    const int dfd = d->fd;
    EXPECT_EQ(afclose(&d), 0);
    EXPECT_TRUE(fd_open(dfd)) << "kept while the original holds the lock";
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_WRLCK);
    // Duplicating onto an existing record closes its file first.
    AFILE *other = open_ok(path("f"), AF_READ);
    ASSERT_EQ(afdup2(a, &other), 0);
    EXPECT_EQ(std::string(other->fname), path("f"));
    afclose(&other);
    afclose(&a);
    EXPECT_FALSE(fd_open(dfd));
}

TEST_F(AfileTest, AfterNothreadRecordsAreDirect) {
    orve_test::write_file(path("f"), "data");
    const std::string f = path("f");
    EXPECT_EQ(orve_test::run_in_child([&] {
                  afnothread();
                  AFILE *a = nullptr, *b = nullptr;
                  if (afopen(f.c_str(), 0, AF_READ | AF_WRITE | AF_EXLOCK, &a) != 0) return 1;
                  if ((a->flags & AF_DIRECT) == 0) return 2;
                  if (afopen(f.c_str(), 0, AF_READ, &b) != 0) return 3;
                  // A direct record closes its descriptor at once, which drops the process's
                  // lock: nothing keeps it as the table would.
                  const int bfd = b->fd;
                  if (afclose(&b) != 0 || fd_open(bfd)) return 4;
                  if (aflock(a, 0, 0, 0) != 0) return 5;
                  if (aflock(a, 0, 0, 0) != 0) return 6; // releasing nothing is no error here
                  if (afclose(&a) != 0) return 7;
                  // A direct record follows a replaced name and takes its lock again.
                  AFILE *u = nullptr;
                  if (afopen(f.c_str(), 0, AF_READ | AF_WRITE | AF_UPDATE | AF_EXLOCK, &u) != 0)
                      return 8;
                  const std::string t = f + ".t";
                  FILE *nf = fopen(t.c_str(), "w");
                  fputs("replaced", nf);
                  fclose(nf);
                  if (rename(t.c_str(), f.c_str()) != 0) return 9;
                  int did = 0;
                  if (afreopen(u, &did) != 0 || did != 1) return 10;
                  char buf[16] = {};
                  if (afread(u, buf, sizeof buf) != 8 || std::string(buf) != "replaced") return 11;
                  if ((u->flags & AF_EXLOCK) == 0) return 12;
                  if (lock_seen_by_other_process(f) != F_WRLCK) return 13;
                  return afclose(&u) == 0 ? 0 : 14;
              }),
              0);
    // AF_NATIVE makes one record direct while the others stay shared.
    AFILE *n = open_ok(f, AF_READ | AF_NATIVE);
    EXPECT_TRUE(n->flags & AF_DIRECT);
    AFILE *s = open_ok(f, AF_READ);
    EXPECT_FALSE(s->flags & AF_DIRECT);
    afclose(&n);
    afclose(&s);
}

TEST_F(AfileTest, FailureAndTraceLinesFollowTheDebugBits) {
    afile_test::server_output out(path("server.log"));
    AFILE *af = nullptr;
    EXPECT_EQ(afopen(path("missing").c_str(), 0, AF_READ, &af), -1);
    EXPECT_EQ(out.text(), "") << "no debug bits, no lines";
    afsetdebug(AF_DEBUG_FAILURES | AF_DEBUG_OPENS);
    EXPECT_EQ(afopen(path("missing").c_str(), 0, AF_READ, &af), -1);
    EXPECT_EQ(errno, ENOENT) << "the lines keep the error number";
    orve_test::write_file(path("f"), "x");
    af = open_ok(path("f"), AF_READ);
    afclose(&af);
    const std::string t = out.text();
    EXPECT_NE(t.find(": afile_unix("), std::string::npos) << t;
    EXPECT_NE(t.find("): open " + path("missing") + " failed\n"), std::string::npos) << t;
    EXPECT_NE(t.find(": "
                     "          ERRNO Error: No such file or directory\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find(": open '" + path("f") + "'\n"), std::string::npos) << t;
    EXPECT_NE(t.find(": hash close '" + path("f") + "'\n"), std::string::npos) << t;
}

} // namespace

namespace {

TEST_F(AfileTest, RecordClosedWhileALockIsInFlightKeepsItsDescriptor) {
    orve_test::write_file(path("f"), "data");
    orve_test::python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, path("f"));
    ASSERT_EQ(peer.ready(), "locked");
    AFILE *a = nullptr;
    int rc = -2;
    std::thread t([&] { rc = afopen(path("f").c_str(), 0, AF_READ | AF_WRITE | AF_EXLOCK, &a); });
    ASSERT_TRUE(eventually(waiting_lock_of_this_process));
    // Closing another record now must not close a descriptor of the file: that would drop the
    // lock the waiting request is about to get.
    AFILE *b = open_ok(path("f"), AF_READ);
    const int bfd = b->fd;
    EXPECT_EQ(afclose(&b), 0);
    EXPECT_TRUE(fd_open(bfd));
    peer.finish();
    t.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(lock_seen_by_other_process(path("f")), F_WRLCK);
    EXPECT_TRUE(fd_open(bfd));
    EXPECT_EQ(aflock(a, 0, 0, 0), 0);
    EXPECT_FALSE(fd_open(bfd));
    afclose(&a);
}

} // namespace

namespace {

TEST_F(AfileTest, NoDelayOpenAgainstAnotherProcessFailsAndLeavesNothing) {
    orve_test::write_file(path("f"), "data");
    orve_test::python_peer peer(orve_test::PY_HOLD_READ_LOCK, path("f"));
    ASSERT_EQ(peer.ready(), "locked");
    AFILE *af = reinterpret_cast<AFILE *>(1);
    EXPECT_EQ(afopen(path("f").c_str(), 0, AF_READ | AF_WRITE | AF_EXLOCK | AF_NDELAY, &af), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
    EXPECT_EQ(af, nullptr);
    // A shared lock can join the peer's; the failed record left no table state behind.
    af = open_ok(path("f"), AF_READ | AF_SHLOCK | AF_NDELAY);
    ASSERT_NE(af, nullptr);
    EXPECT_TRUE(af->flags & AF_SHLOCK);
    afclose(&af);
}

} // namespace
