// os_open_file's seventeen modes, its error pairs and locks; the stream and name operations.
#include "support/tailor_fixture.h"

#include "core/vstring.h"
#include "os/osfile.h"
#include "os/unique.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

using orve_test::python_peer;

constexpr time_t KNOWN_MTIME = 1000000000; // 2001-09-09 01:46:40 UTC

// Gives each test a directory that ORVE_TABLE names directly, so path("f") and "ORVE_TABLE:f"
// reach the same file, and a tmp directory below it for ORVE_TMP.
class OsFile : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        // ORVE_TMP is set without a trailing slash on purpose: the name tests check that the
        // separator is still put in.
        write_tailor({"ORVE_TABLE=" + dir_, "ORVE_TMP=" + dir_ + "/tmp"});
        mkdir((dir_ + "/tmp").c_str(), 0700);
    }
    void TearDown() override {
        // The environment belongs to the whole process, so the override that some tests set must
        // not reach the next one.
        unsetenv("ORVE_TABLE:envname.txt");
        TailorTest::TearDown();
    }
    // A file of `size` bytes with a known modification time.
    void make(const std::string &name, size_t size) {
        orve_test::write_file(path(name), std::string(size, 'x'));
        struct utimbuf t {
            KNOWN_MTIME, KNOWN_MTIME
        };
        utime(path(name).c_str(), &t);
    }
    // Takes the mode as a plain int so that tests can loop over modes and also pass 17 and -1. The
    // result is 1 for an open file, 0 for a missing one and -1 for other failures.
    int open_mode(const std::string &name, int mode, FILE **f, int *e1, int *e2) {
        vstring v;
        orve::cs_sets(&v, name.c_str());
        return os_open_file(f, &v, static_cast<os_openmode>(mode), 0, e1, e2);
    }
    // Returns -1 for a file that does not exist, which keeps it apart from an empty one.
    static off_t size_of(const std::string &p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

// On success the two error outputs carry file data instead. For 1000 bytes the block count is 1000
// / 512 = 1, and modes that do not report a value set it to 0. A size of 0 afterwards marks the
// modes that empty the file on opening.
TEST_F(OsFile, EveryModeOnAnExistingFile) {
    // mode, errno1 is the mtime, errno2 (blocks of a 1000-byte file), size after the open.
    struct row {
        int mode;
        bool mtime;
        int blocks;
        off_t size_after;
    } rows[] = {
        {0, true, 1, 1000},  {1, false, 1, 1000}, {2, false, 0, 0},  {3, false, 0, 0},
        {4, false, 0, 0},    {5, false, 0, 0},    {7, false, 0, 0},  {8, true, 0, 1000},
        {9, true, 0, 1000},  {10, true, 1, 1000}, {11, false, 0, 0}, {12, false, 0, 0},
        {13, true, 1, 1000}, {14, true, 0, 1000}, {15, false, 0, 0}, {16, false, 0, 0},
    };
    for (const row &r : rows) {
        // Made anew for each row, since the row before may have emptied the file or changed its
        // time.
        make("f.dat", 1000);
        FILE *f = nullptr;
        // Starting from -1 shows that a reported 0 was really written by the call.
        int e1 = -1, e2 = -1;
        ASSERT_EQ(open_mode("ORVE_TABLE:f.dat", r.mode, &f, &e1, &e2), 1) << r.mode;
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(e1, r.mtime ? static_cast<int>(KNOWN_MTIME) : 0) << r.mode;
        EXPECT_EQ(e2, r.blocks) << r.mode;
        os_close_file(f);
        EXPECT_EQ(size_of(path("f.dat")), r.size_after) << r.mode;
    }
}

// The count is the size divided by 512, rounded down but at least 1: 0 and 513 both give 1, and
// 5000 gives 9 because 9 * 512 is 4608.
TEST_F(OsFile, SizesInBlocksOf512) {
    for (auto [size, blocks] : {std::pair<size_t, int>{0, 1},
                                {100, 1},
                                {512, 1},
                                {513, 1},
                                {1000, 1},
                                {1024, 2},
                                {2048, 4},
                                {5000, 9}}) {
        make("s.dat", size);
        FILE *f = nullptr;
        int e1, e2;
        ASSERT_EQ(open_mode(path("s.dat"), 0, &f, &e1, &e2), 1);
        EXPECT_EQ(e2, blocks) << size;
        os_close_file(f);
    }
}

TEST_F(OsFile, MissingFilesAndBadModes) {
    // A non-null start value, never used as a stream, proves that a failed open sets the pointer
    // to null.
    FILE *f = reinterpret_cast<FILE *>(1);
    int e1 = -1, e2 = -1;
    for (int mode : {0, 1, 10, 13, 14}) {
        EXPECT_EQ(open_mode(path("missing"), mode, &f, &e1, &e2), 0) << mode;
        EXPECT_EQ(e1, ENOENT) << mode;
        EXPECT_EQ(e2, 0);
        EXPECT_EQ(f, nullptr);
    }
    // Mode 2 creates a file but not the directory above it, so this too counts as missing.
    EXPECT_EQ(open_mode(path("nodir/x"), 2, &f, &e1, &e2), 0);
    EXPECT_EQ(e1, ENOENT);
    make("plain", 10);
    // A plain file used as a directory gives ENOTDIR, which is reported with 0, like a missing
    // file.
    EXPECT_EQ(open_mode(path("plain/x"), 0, &f, &e1, &e2), 0);
    EXPECT_EQ(e1, ENOTDIR);
    EXPECT_EQ(open_mode(path("made-by-17"), 17, &f, &e1, &e2), -1);
    EXPECT_EQ(e1, 0);
    // A mode outside the known range must be refused before anything is created on disk.
    EXPECT_EQ(access(path("made-by-17").c_str(), F_OK), -1);
    EXPECT_EQ(open_mode(path("neg"), -1, &f, &e1, &e2), -1);
}

TEST_F(OsFile, CreatingModesMakeFilesWithMode0600) {
    // With the mask cleared the permissions come from the open alone. Under a mask of 077, a file
    // created with 0666 would also end up as 0600 and hide the difference.
    const mode_t old = umask(0);
    for (int mode : {2, 3, 4, 5, 7, 8, 9, 11, 12, 15, 16}) {
        // A new name for each mode, because opening an existing file would leave its old
        // permissions in place.
        const std::string name = "new" + std::to_string(mode);
        FILE *f = nullptr;
        int e1, e2;
        ASSERT_EQ(open_mode(path(name), mode, &f, &e1, &e2), 1) << mode;
        os_close_file(f);
        struct stat st {};
        ASSERT_EQ(stat(path(name).c_str(), &st), 0);
        // The mask 07777 includes the set-id and sticky bits, so none of those may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << mode;
    }
    umask(old);
}

TEST_F(OsFile, AppendWithTheNoCreateMark) {
    vstring v;
    orve::cs_sets(&v, path("app.log").c_str());
    const int32_t plain = v.length;
    // The mark travels inside the length, and the call restores the true length, so it has to be
    // added again before each open that should not create the file.
    v.length += OS_NO_CREATE_MARK;
    FILE *f = nullptr;
    int e1, e2;
    EXPECT_EQ(os_open_file(&f, &v, append_shared, 0, &e1, &e2), 0);
    EXPECT_EQ(e1, ENOENT);
    EXPECT_EQ(v.length, plain) << "the mark is taken off the caller's string";
    // The same string without the mark now creates the file, which also shows that the call before
    // left nothing behind.
    EXPECT_EQ(os_open_file(&f, &v, append_shared, 0, &e1, &e2), 1);
    fputs("one\n", f);
    os_close_file(f);
    EXPECT_EQ(orve_test::read_file(path("app.log")), "one\n");
    v.length += OS_NO_CREATE_MARK;
    // The file exists by now, so the mark does not get in the way and the text goes after the
    // first line.
    ASSERT_EQ(os_open_file(&f, &v, append_exclusive, 0, &e1, &e2), 1);
    fputs("two\n", f);
    os_close_file(f);
    EXPECT_EQ(orve_test::read_file(path("app.log")), "one\ntwo\n");
}

TEST_F(OsFile, TemporaryModeWithAnEmptyNameLeavesNoName) {
    vstring empty;
    empty.length = 0;
    FILE *f = nullptr;
    int e1, e2;
    ASSERT_EQ(os_open_file(&f, &empty, create_temporary, 0, &e1, &e2), 1);
    fputs("scratch", f);
    rewind(f);
    char buf[16] = {};
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "scratch");
    // The file lived in ORVE_TMP and has no name any more.
    char link[64], target[512] = {};
    // Linux shows the path of an open descriptor here, even after the name has been removed.
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
    // readlink adds no terminating zero; the zeroed buffer and the size reduced by one supply it.
    ASSERT_GT(readlink(link, target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind(dir_ + "/tmp/", 0), 0u) << target;
    EXPECT_NE(std::string(target).find("(deleted)"), std::string::npos) << target;
    struct stat st {};
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No directory entry is left, so the file lasts only as long as the stream is open.
    EXPECT_EQ(st.st_nlink, 0u);
    os_close_file(f);
    EXPECT_EQ(empty.length, 0) << "the caller's empty name stays empty";
}

// The unique file string that follows `u` when the counter advances by `step` (and the time
// group moves by `tick` four-second units).
std::string advanced(const std::string &u, uint32_t step, uint32_t tick) {
    // The alphabet has 64 characters, so each one stands for six bits by its position in this
    // string.
    const std::string a = "0123456789_~abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto g = [&](int pos) { return static_cast<uint32_t>(a.find(u[pos - 1])); };
    // The counter is 18 bits from characters 2, 6 and 11, and the time is 30 bits from characters
    // 1, 3, 5, 7 and 9. The other positions are copied unchanged.
    uint32_t c = (g(2) << 12) | (g(6) << 6) | g(11);
    uint32_t t = (g(1) << 24) | (g(3) << 18) | (g(5) << 12) | (g(7) << 6) | g(9);
    c += step;
    t += tick;
    std::string v = u;
    // Keeps six bits per character, so carries move between positions by themselves. If character
    // 11 is 'Z' (63), a step of 1 turns it into '0' and raises character 6 by one; a carry out of
    // the top character is dropped.
    auto put = [&](int pos, uint32_t value, int shift) { v[pos - 1] = a[(value >> shift) & 63]; };
    put(1, t, 24), put(3, t, 18), put(5, t, 12), put(7, t, 6), put(9, t, 0);
    put(2, c, 12), put(6, c, 6), put(11, c, 0);
    return v;
}

TEST_F(OsFile, TemporaryModeNeverFollowsAPlantedName) {
    // Plant a symbolic link under the next generated name (for this and the next time unit).
    vstring probe;
    probe.length = 0;
    // Takes one string from the generator, so the next one it makes has the counter one higher,
    // which is the name to plant.
    catuniquefilestring(&probe);
    const std::string u(probe.body, 11);
    orve_test::write_file(path("victim"), "precious");
    // The clock may move on to the next four-second unit before the open, so links are planted for
    // both units.
    for (uint32_t tick : {0u, 1u})
        ASSERT_EQ(symlink(path("victim").c_str(), (dir_ + "/tmp/" + advanced(u, 1, tick)).c_str()),
                  0);
    vstring empty;
    empty.length = 0;
    FILE *f = nullptr;
    int e1, e2;
    ASSERT_EQ(os_open_file(&f, &empty, create_temporary, 0, &e1, &e2), 1);
    fputs("scratch", f);
    os_close_file(f);
    // Had the open gone through the link, the text written above would have replaced this content.
    EXPECT_EQ(orve_test::read_file(path("victim")), "precious");
}

TEST_F(OsFile, TemporaryNameGoesInsideOrveTmpWithoutATrailingSlash) {
    vstring name;
    name.length = 0;
    get_temp_name(&name, 0);
    const std::string n(name.body, static_cast<size_t>(name.length));
    EXPECT_EQ(n.rfind(dir_ + "/tmp/", 0), 0u) << n;
    // The file part of a queue-style name for a blank channel: the unique file string and the
    // suffix of a first attempt.
    EXPECT_EQ(n.size(), dir_.size() + 5 + 11 + 3) << n;
    EXPECT_EQ(n.substr(n.size() - 3), ".00") << n;
    vstring kept = name;
    // With a second argument of 1 and a name already present, the name is kept; the call above,
    // with 0 and an empty name, generated one.
    get_temp_name(&kept, 1);
    EXPECT_EQ(std::string(kept.body, static_cast<size_t>(kept.length)), n);
}

TEST_F(OsFile, ExclusiveModeAgainstAnotherProcessesWriteLock) {
    make("busy.dat", 700);
    python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, path("busy.dat"));
    // Waits until the other process really holds the lock; otherwise the open below could get
    // there first.
    ASSERT_EQ(peer.ready(), "locked");
    FILE *f = reinterpret_cast<FILE *>(1);
    int e1 = -1, e2 = -1;
    EXPECT_EQ(open_mode(path("busy.dat"), create_exclusive, &f, &e1, &e2), -1);
    // A refused lock is told apart by the pair: the first value stays 0 and the second holds
    // EAGAIN. Other failures put their errno in the first.
    EXPECT_EQ(e1, 0);
    EXPECT_EQ(e2, EAGAIN);
    EXPECT_EQ(f, nullptr);
    // Emptying the file has to wait until the lock is granted, or the holder would lose its 700
    // bytes.
    EXPECT_EQ(size_of(path("busy.dat")), 700) << "a refused lock must not empty the file";
    EXPECT_EQ(open_mode(path("busy.dat"), read_only, &f, &e1, &e2), -1);
    EXPECT_EQ(e2, EAGAIN);
    peer.finish();
    // With the peer gone the same call succeeds, and only now is the file emptied.
    EXPECT_EQ(open_mode(path("busy.dat"), create_exclusive, &f, &e1, &e2), 1);
    os_close_file(f);
    EXPECT_EQ(size_of(path("busy.dat")), 0);
}

TEST_F(OsFile, UnreadableFileIsAFailureNotAMissingFile) {
    // A file with no permissions at all: refused to every user but root, so a child running
    // as root switches to nobody first; any other user opens it as itself.
    make("secret.dat", 10);
    chmod(path("secret.dat").c_str(), 0);
    // The directory must let other users pass, or the open would fail on the directory and not on
    // the file itself.
    chmod(dir_.c_str(), 0755);
    if (geteuid() == 0 && getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "running as root and there is no user nobody to switch to";
    const std::string target = path("secret.dat");
    // Giving up root cannot be undone, so it happens in a child, and the exit code says which step
    // failed.
    const int rc = orve_test::run_in_child([&target]() {
        if (geteuid() == 0) {
            const passwd *pw = getpwnam("nobody");
            if (pw == nullptr) return 2;
            // The user id is changed last, because after that the process may no longer change its
            // groups.
            if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                return 3;
        }
        vstring v;
        orve::cs_sets(&v, target.c_str());
        FILE *f = nullptr;
        int e1 = 0, e2 = 0;
        const int r = os_open_file(&f, &v, read_only, 0, &e1, &e2);
        // Gives 10 if the file was taken for missing and 11 if it was opened.
        if (r != -1) return 10 + r;
        return e1 == EACCES && e2 == 0 && f == nullptr ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(OsFile, EnvironmentOverrideOfTheWholeName) {
    make("real.txt", 3);
    // The whole name, colon included, is the variable's name, and its value is resolved through
    // ORVE_TABLE in turn. envname.txt itself does not exist, so an open succeeds only when the
    // override is used.
    setenv("ORVE_TABLE:envname.txt", "ORVE_TABLE:real.txt", 1);
    FILE *f = nullptr;
    int e1, e2;
    EXPECT_EQ(open_mode("ORVE_TABLE:envname.txt", read_only, &f, &e1, &e2), 1);
    os_close_file(f);
    // With process_privileges set the override is ignored, and the open looks for the missing
    // envname.txt.
    os_environment.process_privileges = 1;
    EXPECT_EQ(open_mode("ORVE_TABLE:envname.txt", read_only, &f, &e1, &e2), 0);
    os_environment.process_privileges = 0;
    os_environment.privileges_initialized = 1;
    // Once privileges_initialized is set, readconfig ignores the override while readdist still
    // follows it.
    EXPECT_EQ(open_mode("ORVE_TABLE:envname.txt", readconfig, &f, &e1, &e2), 0);
    EXPECT_EQ(open_mode("ORVE_TABLE:envname.txt", readdist, &f, &e1, &e2), 1);
    os_close_file(f);
}

TEST_F(OsFile, StreamOperations) {
    FILE *f = nullptr;
    int e1, e2;
    // This mode does not create a file, so the first open finds nothing.
    ASSERT_EQ(open_mode(path("s.txt"), read_stream, &f, &e1, &e2), 0);
    make("s.txt", 0);
    ASSERT_EQ(open_mode(path("s.txt"), read_stream, &f, &e1, &e2), 1);
    fputs("hello", f);
    // The text may still sit in the stream's buffer; the size on disk is certain only after the
    // flush.
    os_flush_file(f);
    EXPECT_EQ(size_of(path("s.txt")), 5);
    os_reset_file(f);
    char buf[8] = {};
    ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "hello");
    os_rewrite_file(f);
    EXPECT_EQ(size_of(path("s.txt")), 0);
    hugevstring h;
    h.length = 500;
    memset(h.body, 'h', 500);
    EXPECT_EQ(extendhugevstring(f, nullptr, &h), 1);
    // The size is checked with no flush in between, so extendhugevstring has to bring its 500
    // bytes to the file itself.
    EXPECT_EQ(size_of(path("s.txt")), 500);
    os_environment.mm_fsync = 1;
    os_close_file(f);
    os_close_file(nullptr);
}

TEST_F(OsFile, DeleteUnlinkAndRename) {
    make("d.txt", 1);
    FILE *f = nullptr;
    int e1, e2;
    ASSERT_EQ(open_mode(path("d.txt"), read_only, &f, &e1, &e2), 1);
    vstring n;
    orve::cs_sets(&n, "ORVE_TABLE:d.txt");
    // The call also closes the stream it is given, so f must not be closed again here.
    EXPECT_EQ(os_delete_file_with_name(f, &n), 0);
    EXPECT_NE(access(path("d.txt").c_str(), F_OK), 0);
    EXPECT_NE(os_delete_file_with_name(nullptr, &n), 0) << "a missing file reports failure";

    vstring u;
    u.length = 0;
    int err = 99;
    // An empty name means there is nothing to remove and counts as success.
    EXPECT_EQ(os_unlink_file(&u, &err), 1);
    make("u.txt", 1);
    orve::cs_sets(&u, path("u.txt").c_str());
    EXPECT_EQ(os_unlink_file(&u, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(os_unlink_file(&u, &err), 0);
    // For a file that is already gone the result is 0 and err is -1, while a name of 256
    // characters gives 7.
    EXPECT_EQ(err, -1);
    u.length = 256;
    memset(u.body, 'a', 256);
    EXPECT_EQ(os_unlink_file(&u, &err), 0);
    EXPECT_EQ(err, 7);

    make("r1.txt", 4);
    vstring from, to, empty;
    orve::cs_sets(&from, "ORVE_TABLE:r1.txt");
    orve::cs_sets(&to, "ORVE_TABLE:r2.txt");
    empty.length = 0;
    EXPECT_EQ(os_rename_file(&from, &empty), 0);
    // An empty target is refused without touching the source.
    EXPECT_EQ(access(path("r1.txt").c_str(), F_OK), 0);
    EXPECT_EQ(os_rename_file(&from, &to), 1);
    EXPECT_EQ(size_of(path("r2.txt")), 4);
    EXPECT_EQ(os_rename_file(&from, &to), 0);
    // Renaming uses the tailor file only, never the environment.
    setenv("ORVE_TABLE:envname.txt", "ORVE_TABLE:r2.txt", 1);
    orve::cs_sets(&from, "ORVE_TABLE:envname.txt");
    // The variable points to r2.txt, which exists. If it were used, the rename would find its
    // source, so the 0 shows that the name was taken as it stands.
    EXPECT_EQ(os_rename_file(&from, &to), 0);
}

TEST_F(OsFile, NamesTooLongAreRefusedNotCut) {
    // A resolved name of 256 characters: cut to 255 it would be another file ("a.tx").
    const std::string full = dir_ + "/" + std::string(256 - dir_.size() - 1 - 5, 'n') + "a.txt";
    ASSERT_EQ(full.size(), 256u);
    const std::string cut = full.substr(0, 255);
    FILE *f = reinterpret_cast<FILE *>(1);
    int e1 = 0, e2 = 0;
    for (int mode : {create, create_exclusive, append_shared, read_only}) {
        EXPECT_EQ(open_mode(full, mode, &f, &e1, &e2), -1) << mode;
        EXPECT_EQ(e1, ENAMETOOLONG) << mode;
        EXPECT_EQ(f, nullptr);
    }
    EXPECT_NE(access(cut.c_str(), F_OK), 0) << "the cut name was created";

    // Renaming to or from such a name renames nothing.
    make("keep.txt", 2);
    // The cut name now exists with one byte, so a rename or delete that shortened the long name
    // would visibly hit this file.
    orve_test::write_file(cut, "c");
    vstring keep, longname;
    orve::cs_sets(&keep, path("keep.txt").c_str());
    orve::cs_sets(&longname, full.c_str());
    errno = 0;
    EXPECT_EQ(os_rename_file(&keep, &longname), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(os_rename_file(&longname, &keep), 0);
    EXPECT_EQ(size_of(path("keep.txt")), 2);
    EXPECT_EQ(size_of(cut), 1) << "the cut name was touched";

    // Deleting such a name removes nothing, closes the stream it is given and says so.
    FILE *open_one = nullptr;
    ASSERT_EQ(open_mode(path("keep.txt"), read_only, &open_one, &e1, &e2), 1);
    errno = 0;
    // The stream is closed even though nothing is deleted, so open_one must not be used after
    // this.
    EXPECT_EQ(os_delete_file_with_name(open_one, &longname), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(size_of(cut), 1);
    int err = 0;
    EXPECT_EQ(os_unlink_file(&longname, &err), 0);
    EXPECT_EQ(err, 7);
    EXPECT_EQ(size_of(cut), 1);
}

TEST_F(OsFile, CheckedCloseAndRewriteReportTheFirstError) {
    // /dev/full takes the bytes into the stream's buffer and refuses them on the flush.
    FILE *f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    // This write appears to succeed because it only fills the buffer; the error comes out when the
    // close flushes it.
    fputs("lost", f);
    EXPECT_EQ(os_close_file_checked(f), ENOSPC);
    FILE *fine = fopen(path("fine.txt").c_str(), "w");
    ASSERT_NE(fine, nullptr);
    fputs("kept", fine);
    os_environment.mm_fsync = 1;
    EXPECT_EQ(os_close_file_checked(fine), 0);
    os_environment.mm_fsync = 0;
    EXPECT_EQ(orve_test::read_file(path("fine.txt")), "kept");
    // A null stream is accepted and reported as no error.
    EXPECT_EQ(os_close_file_checked(nullptr), 0);

    // The void form reports the failure as a message.
    capture_trace();
    f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    fputs("lost", f);
    os_close_file(f);
    EXPECT_NE(trace_text().find("os_close_file: close failed - No space left on device (errno=28)"),
              std::string::npos)
        << trace_text();

    // A stream that cannot be emptied: a pipe cannot seek.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *p = fdopen(fds[1], "w");
    ASSERT_NE(p, nullptr);
    // Emptying a stream means going back to its start, which a pipe refuses with ESPIPE. The void
    // form below turns the same error into a message.
    EXPECT_EQ(os_rewrite_file_checked(p), ESPIPE);
    os_rewrite_file(p);
    EXPECT_NE(trace_text().find("os_rewrite_file: cannot empty the file - Illegal seek (errno=29)"),
              std::string::npos)
        << trace_text();
    // Closes fds[1] as well, since the stream owns it; only the read end is left to close.
    fclose(p);
    close(fds[0]);
}

TEST_F(OsFile, TracesWhenDebugIsOn) {
    capture_trace();
    os_environment.debug = 1;
    // The start value 77 shows that status is set to 0 by the call, even though the file is
    // missing.
    os_rab rab{77};
    FILE *f = nullptr;
    int e1, e2;
    vstring v;
    orve::cs_sets(&v, "ORVE_TABLE:none.txt");
    EXPECT_EQ(os_open_file_crab(&f, &rab, &v, read_only, 0, &e1, &e2), 0);
    EXPECT_EQ(rab.status, 0);
    const std::string t = trace_text();
    EXPECT_NE(t.find("os_open_file called: filename=\"ORVE_TABLE:none.txt\"; mode=0.\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("  Trying to open/create the file \"" + dir_ + "/none.txt\"\n"),
              std::string::npos);
    EXPECT_NE(t.find("  Cannot open() the file \"" + dir_ +
                     "/none.txt\"; No such file or directory (errno=2).\n"),
              std::string::npos)
        << t;
}

} // namespace
