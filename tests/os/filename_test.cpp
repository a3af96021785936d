// Path names split and merged, creation times carried by queue file names, and file
// information.
//
// Expected values: the splitting and folding cases are worked by hand from the path rules;
// the two time encodings of 1700000000 (2023-11-14 22:13:20 UTC) were computed with Python
// (base 64 of 1700000000 / 4 over the 64-digit file-name alphabet gives n j d L 0, base 36
// gives 0S44WE8); file facts are compared with glibc's stat, lstat and statvfs in the same run.
#include "support/cs_fixtures.h"
#include "core/vstring.h"
#include "os/filename.h"
#include "os/tailor.h"
#include "support/orve_test.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using orve_test::str;
using orve_test::vs;

// ---- Names ---------------------------------------------------------------------------------

TEST(FileName, GetFilenameSplitsNameAndType) {
    // The start is the offset behind the last slash, flen counts up to the last dot and extension
    // says whether there is a dot. In "/x/y/z.tar.gz" the name starts at 5 and "z.tar" gives 5
    // characters. The dot in "a.b/c" belongs to the directory and doesn't count.
    struct Case {
        const char *path;
        int start, flen, extension;
    } cases[] = {
        {"dir/name.ext", 4, 4, 1},  {"name", 0, 4, 0}, {".profile", 0, 0, 1}, {"a.b/c", 4, 1, 0},
        {"/x/y/z.tar.gz", 5, 5, 1}, {"dir/", 4, 0, 0}, {"", 0, 0, 0},
    };
    for (const auto &c : cases) {
        const char *fn = nullptr;
        // -7 can't be a result, so an output that was not written would be noticed.
        int flen = -7, ext = -7;
        int plen = static_cast<int>(std::strlen(c.path));
        EXPECT_EQ(os_get_filename(c.path, plen, &fn, &flen, &ext), 0) << c.path;
        // The name is returned as a pointer into the caller's path, not as a copy, which makes the
        // difference an offset.
        EXPECT_EQ(fn - c.path, c.start) << c.path;
        EXPECT_EQ(flen, c.flen) << c.path;
        EXPECT_EQ(ext, c.extension) << c.path;
    }
    // Only the first plen characters count.
    const char *fn = nullptr;
    int flen = 0, ext = 0;
    // Five characters are "ab/cd". The dot follows directly behind them and must not be seen, so
    // there is no extension.
    EXPECT_EQ(os_get_filename("ab/cd.e/fg", 5, &fn, &flen, &ext), 0);
    EXPECT_EQ(std::string(fn, 2), "cd");
    EXPECT_EQ(flen, 2);
    EXPECT_EQ(ext, 0);
    EXPECT_EQ(os_get_filename(nullptr, 3, &fn, &flen, &ext), -1);
    // Outputs that aren't wanted may be null; a null path, by contrast, is an error.
    EXPECT_EQ(os_get_filename("a/b", 3, nullptr, nullptr, nullptr), 0);
}

TEST(FileName, BasenameDirnameAndDirlength) {
    char out[64];
    struct Base {
        const char *path;
        const char *base;
        int rc;
    } bases[] = {{"/a/b/c.d", "c.d", 1}, {"plain", "plain", 1}, {"dir/", "", 1}, {"", "", 0}};
    for (const auto &c : bases) {
        // The buffer holds other text before each call, so an empty result proves that it was
        // really written.
        std::strcpy(out, "junk");
        // The call is given no size, so the caller must supply a buffer that is large enough.
        EXPECT_EQ(os_get_basename(c.path, out), c.rc) << c.path;
        EXPECT_STREQ(out, c.base) << c.path;
    }

    // The directory comes without its final slash, so "/x" gives an empty text and not "/". A path
    // without any slash has no directory and returns -1.
    struct Dir {
        const char *path;
        const char *dir;
        int rc;
    } dirs[] = {{"/x", "", 0},
                {"/a/b/c", "/a/b", 0},
                {"a/", "a", 0},
                {"plain", nullptr, -1},
                {"", nullptr, -1}};
    for (const auto &c : dirs) {
        EXPECT_EQ(os_get_dirname(c.path, out, sizeof out), c.rc) << c.path;
        // On failure the content of the buffer is not looked at.
        if (c.dir != nullptr) {
            EXPECT_STREQ(out, c.dir) << c.path;
        }
    }
    // "/a/b" and its NUL need five bytes.
    errno = 0;
    EXPECT_EQ(os_get_dirname("/a/b/c", out, 4), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os_get_dirname("/a/b/c", out, 5), 0);
    EXPECT_STREQ(out, "/a/b");

    // This length does include the last slash: "a/b/c" gives 4, and a name without a slash gives
    // 0.
    struct Len {
        const char *path;
        int length;
    } lens[] = {{"a/b/c", 4}, {"abc", 0}, {"/", 1}, {"/q/r/", 5}, {"", 0}};
    for (const auto &c : lens) {
        vstring v = vs(c.path);
        EXPECT_EQ(os_dirlength(&v), c.length) << c.path;
    }

    vstring p = vs("/var/q/tcp_local/ZZabc.00"), f = vs("junk");
    EXPECT_EQ(os_scan_filename(&p, &f), 1);
    EXPECT_EQ(str(f), "ZZabc.00");
    // Without a slash the whole text is the file name, and the result is still 1.
    p = vs("noslash");
    EXPECT_EQ(os_scan_filename(&p, &f), 1);
    EXPECT_EQ(str(f), "noslash");
}

TEST(FileName, PullApartTurnsBackslashesIntoSlashes) {
    vstring src = vs("c:\\dir\\sub/name.tar.gz"), path, name, type;
    pull_apart(&src, &path, &name, &type);
    // The source itself is changed: its backslashes are now slashes. Callers that need the old
    // text have to keep a copy.
    EXPECT_EQ(str(src), "c:/dir/sub/name.tar.gz");
    // The three parts can be joined again without loss: the path keeps its last slash and the type
    // its dot. The split is at the last dot, so "name.tar" is the name.
    EXPECT_EQ(str(path), "c:/dir/sub/");
    EXPECT_EQ(str(name), "name.tar");
    EXPECT_EQ(str(type), ".gz");
    src = vs("a.b/c");
    pull_apart(&src, &path, &name, &type);
    EXPECT_EQ(str(path), "a.b/");
    EXPECT_EQ(str(name), "c");
    // The variable held ".gz" from the first call; a name without a type has to empty it.
    EXPECT_EQ(str(type), "");
}

// Runs one parse and returns the resulting path. The output starts with other text so that an
// empty result has to be written. With ofp true a relative path stays relative; with false the
// working directory is put in front.
std::string parse(const std::string &file, const std::string &def, const std::string &rel, bool ofp,
                  int *rc = nullptr) {
    vstring f = vs(file), d = vs(def), r = vs(rel), out = vs("junk");
    int got = os_parse_file(&f, &d, &r, ofp, &out);
    if (rc != nullptr) *rc = got;
    return str(out);
}

TEST(FileName, ParseFileFoldsDotElements) {
    // Folding takes away the element before a ".." that is followed by a slash.
    // "/p/q/r/../../../s/t" loses r, q and p in turn and ends as "/s/t". The default and related
    // specifications are empty here, so nothing else can shape the result.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/a/./b/c/../d/e", "/a/b/d/e"},
        {"/a/b/../../c", "/c"},
        {"/../b", "/../b"},   // ".." right after the root stays
        {"a/../b", "a/../b"}, // ".." after the first element of a relative path stays
        {"x/../../b", "x/b"}, // the ".." that stayed is removed by the next one
        {"./a", "a"},
        {"/a/.../b", "/a/.../b"}, // three dots are an ordinary name
        {"/a/b/..", "/a/b/.."},   // ".." not followed by "/" is the name
        {"/a/b/.", "/a/b/."},
        {"/a/./././b", "/a/b"},
        {"/p/q/r/../../../s/t", "/s/t"},
        {"/a\\b\\..\\c", "/a/c"}, // backslashes are separators too
    };
    for (const auto &c : cases) EXPECT_EQ(parse(c.in, "", "", true), c.out) << c.in;
}

TEST(FileName, ParseFileMergesDefaultAndRelated) {
    int rc = -1;
    // "x" has neither directory nor type, so both come from the default: "/d/" and ".txt".
    EXPECT_EQ(parse("x", "/d/y.txt", "", true, &rc), "/d/x.txt");
    EXPECT_EQ(rc, 1);
    // Name and type fall back independently: default first, then related.
    EXPECT_EQ(parse(".log", "/d/y.txt", "", true), "/d/y.log");
    EXPECT_EQ(parse("", "", "/r/z.dat", true), "/r/z.dat");
    // A relative directory is put below the related one, while the missing type is taken from it:
    // "/r/", "sub/n" and ".dat".
    EXPECT_EQ(parse("sub/n", "", "/r/z.dat", true), "/r/sub/n.dat");
    // A relative default path hangs below the related path.
    EXPECT_EQ(parse("n", "d/", "/r/", true), "/r/d/n");
    // An absolute file path ignores both.
    EXPECT_EQ(parse("/f/n.t", "/d/y.txt", "/r/z.dat", true), "/f/n.t");
    // A relative related path is not put in front of itself.
    EXPECT_EQ(parse("n", "", "r/", true), "r/n");
    // With nothing given anywhere the result is empty and the return value is 0.
    EXPECT_EQ(parse("", "", "", true, &rc), "");
    EXPECT_EQ(rc, 0);
    // Null default and related specifications count as empty.
    vstring f = vs("/a/b"), out;
    EXPECT_EQ(os_parse_file(&f, nullptr, nullptr, true, &out), 1);
    EXPECT_EQ(str(out), "/a/b");
    // The result may be the file specification itself.
    f = vs("/a/./b");
    // The output is the same variable as the input, so the input must have been read completely
    // before anything is written to it.
    EXPECT_EQ(os_parse_file(&f, nullptr, nullptr, true, &f), 1);
    EXPECT_EQ(str(f), "/a/b");
}

TEST(FileName, ParseFileResultIsCutAt256) {
    // Related path and file path together run past 256 characters before folding.
    std::string rel = "/" + std::string(200, 'd') + "/";
    std::string elem(60, 'e');
    // Before folding the path has 202 + 60 + 7 = 269 characters, after it only 205. The full
    // result shows that the cut is made after the folding and not before.
    EXPECT_EQ(parse(elem + "/../n.t", "", rel, true), rel + "n.t");
    std::string over = parse(elem + "/n.t", "", rel, true);
    // Here nothing folds away: 202 + 60 + 4 = 266 characters are cut to 256, so the name and type
    // are lost and 54 of the 60 letters remain.
    EXPECT_EQ(over, (rel + elem + "/n.t").substr(0, 256));
}

// The working directory belongs to the whole process, so the fixture moves into its own directory
// and goes back afterwards.
class ParseCwdTest : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        char buf[PATH_MAX];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        saved_ = buf;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // Asked for again after the change, because the system may report the directory under
        // another path than dir_, for example when a symbolic link is part of it.
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        cwd_ = buf;
    }
    void TearDown() override {
        // Done before the base class cleans up, so the process no longer stands in the temporary
        // directory by then.
        EXPECT_EQ(chdir(saved_.c_str()), 0);
        TempDirTest::TearDown();
    }
    std::string saved_, cwd_;
};

TEST_F(ParseCwdTest, RelativePathGetsTheWorkingDirectoryUnlessOfp) {
    EXPECT_EQ(parse("a/./b.c", "", "", false), cwd_ + "/a/b.c");
    // The working directory is put in front before the folding, so ".." takes away its last
    // element.
    EXPECT_EQ(parse("../n", "", "", false), cwd_.substr(0, cwd_.rfind('/')) + "/n");
    EXPECT_EQ(parse("a/b.c", "", "", true), "a/b.c");
    EXPECT_EQ(parse("/abs/n", "", "", false), "/abs/n");
}

// ---- Creation time in a queue file name ----------------------------------------------------

TEST(FileName, FileAgeReadsBothEncodings) {
    // The queue file encoding counts units of four seconds. This time is divisible by 4, so it
    // comes back exactly.
    constexpr os_system_time t = 1700000000;
    os_system_time got = 0;

    // Queue file name: "ZZ", eleven characters with the time at the odd positions, ".00".
    vstring q = vs("/q/tcp_local/ZZnxjxdxLx0xx.00");
    // The offset 2 skips "ZZ". From there the digits n, j, d, L and 0 stand at positions 1, 3, 5,
    // 7 and 9. Position 12 is the dot and not a digit, so the name is read as base 64 whether the
    // third argument is true or false.
    os_file_age(&q, 2, true, &got);
    EXPECT_EQ(got, t);
    got = 0;
    os_file_age(&q, 2, false, &got);
    EXPECT_EQ(got, t);

    // Sixteen-character unique string: base 36 at 1-4 and 10-12, a digit at position 12.
    vstring u = vs("0S44pppppWE8qqqq");
    got = 0;
    os_file_age(&u, 0, true, &got);
    EXPECT_EQ(got, t);
    // The base 36 digits may be in lower case, and the directory in front of the name is skipped.
    vstring lower = vs("dir/0s44pppppwe8qqqq");
    got = 0;
    os_file_age(&lower, 0, true, &got);
    EXPECT_EQ(got, t);

    // Characters outside the alphabet, and positions past the end, count as 0.
    vstring zero = vs("#$%");
    // Not 0 beforehand, so the zero below has to come from the call.
    got = 1;
    os_file_age(&zero, 0, false, &got);
    EXPECT_EQ(got, 0u);
    // Nine characters cover the five positions that count. Each is the highest digit, 63, which
    // gives the largest time the encoding can hold, 4294967292.
    vstring top = vs("ZZZZZZZZZ");
    os_file_age(&top, 0, false, &got);
    EXPECT_EQ(got, 0xFFFFFFFCu); // (64^5 - 1) * 4
    vstring shortname = vs("/q/ZZn");
    got = 1;
    os_file_age(&shortname, 2, true, &got);
    // Position 12 is past the end and counts as 0, which is a digit, so base 36 is chosen. 23 *
    // 36^6 is more than 32 bits can hold; with a 32-bit unsigned int the product wraps to
    // 2821353472, and that is the value expected.
    EXPECT_EQ(got, 23u * 36 * 36 * 36 * 36 * 36 * 36); // 'n' is the first base-36 digit

    os_file_age(&q, 2, true, nullptr); // no output: nothing happens
    os_file_age(&q, -100, true, &got); // an offset before the name reads only zeros
    EXPECT_EQ(got, 0u);
}

// ---- File information ----------------------------------------------------------------------

class FileInfoTest : public orve_test::TempDirTest {
  protected:
    vstring p(const std::string &name) { return vs(path(name)); }
    // Writes a file of exactly this many bytes, since the size test depends on the count.
    void make(const std::string &name, size_t bytes) {
        orve_test::write_file(path(name), std::string(bytes, 'x'));
    }
};

TEST_F(FileInfoTest, CreateDirMakesEveryMissingLevel) {
    // Only the top level exists, so the call below has to make two levels, one inside the other.
    ASSERT_EQ(mkdir(path("q").c_str(), 0700), 0);
    vstring d = p("q/a/b/");
    EXPECT_EQ(os_create_dir(&d, d.length), 0);
    for (const char *sub : {"q/a", "q/a/b"}) {
        struct stat st;
        ASSERT_EQ(stat(path(sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Group and others get no permission on any level that was made, not just on the last one.
        EXPECT_EQ(st.st_mode & 0077, 0u) << sub << " is open to group or others";
    }
    EXPECT_EQ(os_create_dir(&d, d.length), 0); // already there

    // Only the first dir_len characters count.
    vstring e = p("q/c/ignored/");
    // The length ends behind "q/c/", so the rest of the text must not lead to a directory.
    EXPECT_EQ(os_create_dir(&e, static_cast<int>(path("q/c/").size())), 0);
    EXPECT_EQ(access(path("q/c").c_str(), F_OK), 0);
    EXPECT_NE(access(path("q/c/ignored").c_str(), F_OK), 0);

    // A name without the final "/" is made all the same.
    vstring nf = p("q/x/y");
    EXPECT_EQ(os_create_dir(&nf, nf.length), 0);
    EXPECT_EQ(access(path("q/x/y").c_str(), F_OK), 0);

    // A regular file in the way makes it fail.
    make("plain", 1);
    vstring blocked = p("plain/sub/");
    // A level can't be made below a regular file, and the failure is passed on as -1.
    EXPECT_EQ(os_create_dir(&blocked, blocked.length), -1);
    vstring empty = vs("");
    EXPECT_EQ(os_create_dir(&empty, 0), -1);
}

TEST_F(FileInfoTest, CheckFileResolvesEnvironmentThenTailor) {
    make("real", 1);
    write_tailor({"ORVE_TABLE=" + dir_});
    vstring plain = p("real"), missing = p("missing"), logical = vs("ORVE_TABLE:real"),
            nosuch = vs("ORVE_TABLE:nosuch"), env = vs("ORVE_TEST_CHECK_FILE");
    EXPECT_EQ(os_check_file(&plain), 1);
    EXPECT_EQ(os_check_file(&missing), 0);
    // The directory is known from the tailor file but holds no such file. The child below gets a
    // hit for the same name through the environment.
    EXPECT_EQ(os_check_file(&nosuch), 0);
    // Runs in a child so that the variables set there don't reach other tests. Each check that
    // fails sets its own bit, 1, 2 or 4, so the exit value tells which one it was; 0 means that
    // all passed.
    int rc = orve_test::run_in_child([&] {
        (void)os_tailor_options_set(nullptr); // read this test's tailor file
        setenv("ORVE_TEST_CHECK_FILE", path("real").c_str(), 1);
        // The name of the variable is the complete specification with its colon. The environment
        // is asked first, so this variable wins over the tailor entry ORVE_TABLE.
        setenv("ORVE_TABLE:nosuch", path("real").c_str(), 1);
        return (os_check_file(&logical) == 1 ? 0 : 1) | (os_check_file(&env) == 1 ? 0 : 2) |
               (os_check_file(&nosuch) == 1 ? 0 : 4);
    });
    EXPECT_EQ(rc, 0);
    vstring empty = vs("");
    EXPECT_EQ(os_check_file(&empty), 0);
}

// The output hook is a plain function without arguments, so the stream has to reach it through a
// variable at file scope.
FILE *debug_stream = nullptr;
FILE *debug_output() {
    return debug_stream;
}

TEST_F(FileInfoTest, DebugMessagesOfDirectoryCreationAndFreeSpace) {
    debug_stream = std::fopen(path("trace").c_str(), "w");
    ASSERT_NE(debug_stream, nullptr);
    os_environment.output_proc = debug_output;
    os_environment.debug = 1;
    make("plain", 1);
    vstring blocked = p("plain/sub/");
    EXPECT_EQ(os_create_dir(&blocked, blocked.length), -1);
    vstring d = vs(dir_);
    EXPECT_GT(os_disk_space_available(&d), 0);
    // The switch and the hook are reset before the stream is closed; a later message would
    // otherwise be written to a closed stream. Closing also flushes the text, so the file can be
    // read afterwards.
    os_environment.debug = 0;
    os_environment.output_proc = nullptr;
    std::fclose(debug_stream);
    debug_stream = nullptr;
    std::string trace = orve_test::read_file(path("trace"));
    // The message must carry the error number of mkdir and the effective user, the two facts that
    // explain why a directory can't be made.
    std::string want = "os_create_dir : mkdir fail (" + path("plain/sub/") + ") - (" +
                       std::to_string(ENOTDIR) + "), euid (" + std::to_string(geteuid()) + ")";
    EXPECT_NE(trace.find(want), std::string::npos) << trace;
    EXPECT_NE(trace.find("os_disk_space_available: checking " + dir_), std::string::npos) << trace;
}

TEST_F(FileInfoTest, CheckAccessFollowsOwnerAndGroupBits) {
    struct passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    vstring user = vs(me->pw_name);
    make("f", 10);
    // The file gets the primary group of the user, so that the group bits in the table apply to
    // them. The -1 leaves the owner as it is.
    ASSERT_EQ(chown(path("f").c_str(), static_cast<uid_t>(-1), me->pw_gid), 0);
    vstring f = p("f");
    // Reading and writing must both be granted, by the owner bits or by the group bits. 0400 and
    // 0200 each grant one half and fail. 0060 passes for the owner through the group, and 0006
    // fails because the bits for others are not counted.
    struct Case {
        mode_t mode;
        int rc;
    } cases[] = {{0600, 0}, {0400, -1}, {0200, -1}, {0060, 0}, {0040, -1}, {0006, -1}, {0666, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(chmod(path("f").c_str(), c.mode), 0);
        EXPECT_EQ(os_check_access(&f, &user), c.rc) << std::oct << c.mode;
    }
    vstring nouser = vs("no-such-user-orve-test");
    EXPECT_EQ(os_check_access(&f, &nouser), -1);
    vstring missing = p("missing");
    // A missing file gives the same -1 as a refusal.
    EXPECT_EQ(os_check_access(&missing, &user), -1);
}

TEST_F(FileInfoTest, CheckAccessOfAnotherUser) {
    struct passwd *nobody = getpwnam("nobody");
    // Giving a file to another user needs root, so the test is skipped for ordinary users and on
    // systems without that account.
    if (nobody == nullptr || geteuid() != 0) GTEST_SKIP() << "needs root and a nobody user";
    make("f", 1);
    ASSERT_EQ(chmod(path("f").c_str(), 0600), 0);
    vstring f = p("f"), user = vs("nobody");
    EXPECT_EQ(os_check_access(&f, &user), -1); // root's file, owner bits only
    vstring owner = vs("nobody");
    // The change of owner returns nothing; the stat below shows whether it took place. The mode
    // stays 0600, so the new owner passes the check that failed before.
    os_set_file_owner(&f, &owner);
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, 0u); // group unchanged
    EXPECT_EQ(os_check_access(&f, &user), 0);
}

TEST_F(FileInfoTest, SetOwnerOfUnknownUserChangesNothing) {
    make("f", 1);
    // Compares the file before and after, because the call has no result that would report the
    // unknown user.
    struct stat before, after;
    ASSERT_EQ(stat(path("f").c_str(), &before), 0);
    vstring f = p("f"), nouser = vs("no-such-user-orve-test");
    os_set_file_owner(&f, &nouser);
    ASSERT_EQ(stat(path("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(FileInfoTest, SizeDateProtectionAndOwner) {
    // The size is counted in blocks of 512 bytes and rounded up: 512 bytes are one block, 513 are
    // two, and an empty file has none.
    struct Case {
        size_t bytes;
        int blocks;
    } cases[] = {{0, 0}, {1, 1}, {512, 1}, {513, 2}, {1000, 2}, {2048, 4}};
    for (const auto &c : cases) {
        make("s", c.bytes);
        vstring s = p("s");
        int size = -1;
        os_system_time t = 0;
        EXPECT_EQ(os_get_file_size(&s, &size, &t), 1);
        EXPECT_EQ(size, c.blocks) << c.bytes;
        struct stat st;
        ASSERT_EQ(stat(path("s").c_str(), &st), 0);
        // The date is the time of the last status change, not of the last write, so a change of
        // mode or owner moves it too.
        EXPECT_EQ(t, static_cast<os_system_time>(st.st_ctime));
    }
    vstring s = p("s"), missing = p("missing");
    int size = 0, mode = 0, uid = -1, gid = -1, islink = 0;
    os_system_time t = 0;
    EXPECT_EQ(os_get_file_size(&missing, &size, &t), 0);

    EXPECT_EQ(os_get_file_date(&s, &t), 1);
    struct stat st;
    ASSERT_EQ(stat(path("s").c_str(), &st), 0);
    EXPECT_EQ(t, static_cast<os_system_time>(st.st_ctime));
    EXPECT_EQ(os_get_file_date(&missing, &t), 0);

    os_set_file_protection(&s, 0640);
    EXPECT_EQ(os_get_file_protection(&s, &mode), 1);
    // The value is the whole mode with the file type bits, not just the permissions. Callers that
    // want only the permissions have to mask it.
    EXPECT_EQ(mode, static_cast<int>(S_IFREG | 0640));
    EXPECT_EQ(os_get_file_protection(&missing, &mode), 0);

    // This call returns 0 for success and -1 for failure, while the size, date and protection
    // calls return 1 and 0.
    EXPECT_EQ(os_get_file_owner(&s, &uid, &gid, &islink), 0);
    EXPECT_EQ(uid, static_cast<int>(st.st_uid));
    EXPECT_EQ(gid, static_cast<int>(st.st_gid));
    EXPECT_EQ(os_get_file_owner(&missing, &uid, &gid, &islink), -1);
}

TEST_F(FileInfoTest, SymbolicLinks) {
    make("target", 1);
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    // The link exists but its target doesn't, which tells a look at the link from a look through
    // it.
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    vstring link = p("link"), target = p("target"), dangling = p("dangling"),
            missing = p("missing");
    // -1 means the name is a link, 0 that it is something else, and a positive value is the error
    // number. A test for "not 0" would therefore take a missing file for a link.
    EXPECT_EQ(os_get_file_islink(&link), -1);
    EXPECT_EQ(os_get_file_islink(&dangling), -1);
    EXPECT_EQ(os_get_file_islink(&target), 0);
    EXPECT_EQ(os_get_file_islink(&missing), ENOENT);

    // Bit 1 of islink examines the link itself: a dangling link has an owner, its target not.
    int uid = -1, gid = -1, islink = 1;
    EXPECT_EQ(os_get_file_owner(&dangling, &uid, &gid, &islink), 0);
    // The value 2 doesn't contain bit 1, so the link is followed and the missing target makes the
    // call fail. A null pointer has the same effect.
    islink = 2;
    EXPECT_EQ(os_get_file_owner(&dangling, &uid, &gid, &islink), -1);
    EXPECT_EQ(os_get_file_owner(&dangling, &uid, &gid, nullptr), -1);
}

TEST_F(FileInfoTest, AccessModeOfDescriptors) {
    make("f", 1);
    // Only the access part of the flags is returned, so O_APPEND makes no difference to the 2 for
    // reading and writing.
    struct Case {
        int flags, mode;
    } cases[] = {{O_RDONLY, 0}, {O_WRONLY, 1}, {O_RDWR, 2}, {O_RDWR | O_APPEND, 2}};
    for (const auto &c : cases) {
        int fd = open(path("f").c_str(), c.flags);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(os_get_file_access(fd), c.mode) << c.flags;
        close(fd);
    }
    EXPECT_EQ(os_get_file_access(-1), -1);
}

TEST_F(FileInfoTest, DiskSpaceIsTwiceTheFreeBlocks) {
    vstring d = vs(dir_);
    int got = os_disk_space_available(&d);
    struct statvfs sv;
    ASSERT_EQ(statvfs(dir_.c_str(), &sv), 0);
    unsigned long long want = 2ULL * sv.f_bavail;
    // The result is an int and stops at INT_MAX. 1073741824 free blocks doubled are 2147483648,
    // one more than it can hold.
    if (want > INT_MAX) {
        EXPECT_EQ(got, INT_MAX);
    } else {
        // Other programs may write meanwhile: allow a little drift.
        EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), 2.0 * 4096);
    }
    vstring missing = p("missing/dir");
    // A path that doesn't exist gives -1, which can't be confused with a full disk, where the
    // result is 0.
    EXPECT_EQ(os_disk_space_available(&missing), -1);
}

} // namespace
