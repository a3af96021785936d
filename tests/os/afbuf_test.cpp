// Buffered writer: what reaches the file when (whole buffers, blocks that bypass the buffer,
// line mode), the sticky first error on /dev/full, and the formatted appends.
#include "os/afile_support.h"

#include "core/fatal.h"
#include "core/vstring.h"
#include "os/afbuf.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

using afile_test::AfileTest;

// Runs the buffered writer over a scratch file and checks the bytes on disk between appends, which
// shows what has been flushed and what is still held between buf and pos. open_writer and file()
// both use the name "out" in the test's directory, so what one test appends it can read back at
// once. Buffer sizes are small, so that short literals reach the flush limits. /dev/full supplies
// a write error on demand, and the last test covers who owns a writer and the record beneath it.
class AfbufTest : public AfileTest {
  protected:
    // EXPECT_EQ records a failed open but does not leave the helper, as ASSERT_EQ cannot be used
    // in a function that returns a value. A test can stop itself with ASSERT_NE on the result. The
    // caller closes the writer with afbclose.
    AFILEBUF *open_writer(int bsize, int extra_flags = 0) {
        AFILEBUF *ab = nullptr;
        EXPECT_EQ(afbopen(path("out").c_str(), 0, AF_WRITE | AF_CREATE | extra_flags, bsize, &ab),
                  0);
        return ab;
    }
    std::string file() { return orve_test::read_file(path("out")); }
};

TEST_F(AfbufTest, WholeBuffersAndBlocksThatBypassTheBuffer) {
    AFILEBUF *ab = open_writer(8);
    ASSERT_NE(ab, nullptr);
    EXPECT_EQ(afputs(ab, "abc"), 0);
    EXPECT_EQ(file(), "");
    // A block of the buffer's size flushes what is pending and goes straight to the file.
    EXPECT_EQ(afbufwrite(ab, "12345678", 8), 0);
    EXPECT_EQ(file(), "abc12345678");
    EXPECT_EQ(ab->pos, ab->buf);
    // A string longer than two buffers writes whole buffers and keeps the rest.
    EXPECT_EQ(afputs(ab, "ABCDEFGHIJKLMNOPQRST"), 0);
    // The 20 letters split into 8 + 8 + 4: A to P are written, Q to T wait in the buffer.
    EXPECT_EQ(file(), "abc12345678ABCDEFGHIJKLMNOP");
    EXPECT_EQ(ab->pos - ab->buf, 4);
    // Appends that fill the buffer exactly flush it.
    EXPECT_EQ(afbufwrite(ab, "uvwx", 4), 0);
    EXPECT_EQ(file(), "abc12345678ABCDEFGHIJKLMNOPQRSTuvwx");
    // Appends that overflow it write the full buffer and keep the rest.
    EXPECT_EQ(afbufwrite(ab, "123456", 6), 0);
    EXPECT_EQ(afbufwrite(ab, "789", 3), 0);
    // "123456" leaves room for two bytes, so "78" completes the buffer and goes out with it, while
    // "9" waits for the afflush below.
    EXPECT_EQ(file(), "abc12345678ABCDEFGHIJKLMNOPQRSTuvwx12345678");
    EXPECT_EQ(afputc(ab, '!'), 0);
    EXPECT_EQ(afflush(ab), 0);
    EXPECT_EQ(file(), "abc12345678ABCDEFGHIJKLMNOPQRSTuvwx123456789!");
    EXPECT_EQ(afbclose(&ab), 0);
    EXPECT_EQ(ab, nullptr);
}

TEST_F(AfbufTest, LineMode) {
    AFILEBUF *ab = open_writer(64, AF_LINEBUF);
    ASSERT_NE(ab, nullptr);
    // A newline flushes only up to itself, and one that ends the block does not count, so "two\n"
    // waits although the buffer has room for 64 bytes.
    EXPECT_EQ(afbufwrite(ab, "one\ntwo\n", 8), 0);
    EXPECT_EQ(file(), "one\n") << "the final newline stays buffered";
    EXPECT_EQ(afputc(ab, 'x'), 0);
    EXPECT_EQ(file(), "one\n");
    // Through afputc a newline does flush, and takes the pending "two\n" and "x" with it. afputs,
    // below, ignores newlines even in line mode.
    EXPECT_EQ(afputc(ab, '\n'), 0);
    EXPECT_EQ(file(), "one\ntwo\nx\n");
    EXPECT_EQ(afputs(ab, "no flush at a newline here\n"), 0);
    EXPECT_EQ(file(), "one\ntwo\nx\n");
    EXPECT_EQ(afbclose(&ab), 0);
    EXPECT_EQ(file(), "one\ntwo\nx\nno flush at a newline here\n");
}

TEST_F(AfbufTest, FirstErrorIsSticky) {
    struct stat st;
    if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
    AFILEBUF *ab = nullptr;
    ASSERT_EQ(afbopen("/dev/full", 0, AF_WRITE, 16, &ab), 0);
    EXPECT_EQ(afputs(ab, "short"), 0) << "still buffered";
    // These 32 bytes do not fit in the 11 left after "short", so the writer has to flush and meets
    // the error.
    EXPECT_EQ(afputs(ab, "more than the rest of the buffer"), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ab->write_errno, ENOSPC);
    vstring v;
    orve::cs_sets(&v, "v");
    struct call {
        const char *name;
        int rc;
    };
    // The braced list makes all five calls, in order, before the loop body first runs, so the loop
    // can check only the return codes. The separate afflush after it clears errno first, to prove
    // that the stored error is put back.
    for (const call &c : {call{"afputc", afputc(ab, 'x')}, call{"afputs", afputs(ab, "x")},
                          call{"afbufwrite", afbufwrite(ab, "x", 1)},
                          call{"afprintf", afprintf(ab, "%v", &v)}, call{"afflush", afflush(ab)}}) {
        errno = 0;
        EXPECT_EQ(c.rc, -1) << c.name;
    }
    errno = 0;
    EXPECT_EQ(afflush(ab), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Closing reports the stored error too, but still clears the pointer, so there is nothing left
    // to free.
    EXPECT_EQ(afbclose(&ab), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ab, nullptr);
    // A block written directly fails the same way.
    ASSERT_EQ(afbopen("/dev/full", 0, AF_WRITE, 4, &ab), 0);
    EXPECT_EQ(afbufwrite(ab, "12345678", 8), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(afputc(ab, 'x'), -1);
    EXPECT_EQ(afbclose(&ab), -1);
}

TEST_F(AfbufTest, FormattedAppends) {
    AFILEBUF *ab = open_writer(16);
    vstring v, empty;
    orve::cs_sets(&v, "counted");
    empty.length = 0;
    // The precision cuts "abcdef" to three bytes and "ignored" to none, and the empty vstring adds
    // nothing, so only the full stop follows the last bar. The 37 bytes also cross the 16-byte
    // buffer more than once.
    EXPECT_EQ(afprintf(ab, "%s|%v|%.*s|%c|%d|%o|%u|%x|%X|%%|%.*s%v.", "text", &v, 3, "abcdef", 'Q',
                       -42, 8, 7u, 255, 255, 0, "ignored", &empty),
              0);
    EXPECT_EQ(afbclose(&ab), 0);
    EXPECT_EQ(file(), "text|counted|abc|Q|-42|10|7|ff|FF|%|.");
    ab = open_writer(16);
    // A field width, or a precision written as digits, is refused by throwing; a precision is
    // accepted as an argument, as in "%.*s" above.
    EXPECT_THROW(afprintf(ab, "%5d", 1), orve::fatal_error);
    EXPECT_THROW(afprintf(ab, "%.3s", "abcd"), orve::fatal_error);
    afbclose(&ab);
}

TEST_F(AfbufTest, CallerOwnedAndAllocatedWriters) {
    AFILE *af = open_ok(path("out"), AF_WRITE | AF_CREATE);
    char storage[4];
    AFILEBUF mine;
    afset(&mine, af, storage, sizeof storage);
    AFILEBUF *p = &mine;
    affree(&p);
    EXPECT_EQ(p, &mine) << "a writer set up by afset is the caller's";
    EXPECT_EQ(afputs(&mine, "wxyz"), 0) << "exactly full: no terminator past the caller's buffer";
    EXPECT_EQ(afputs(&mine, "12"), 0);
    // The same record gets a second writer below, so this one must be flushed first or its bytes
    // would land late or not at all.
    EXPECT_EQ(afflush(&mine), 0);
    EXPECT_EQ(file(), "wxyz12");
    AFILEBUF *made = nullptr;
    ASSERT_EQ(afnew(af, 32, &made), 0);
    EXPECT_EQ(afputs(made, "+"), 0);
    EXPECT_EQ(afbclose(&made), 0) << "closes the record too";
    EXPECT_EQ(file(), "wxyz12+");
    EXPECT_EQ(afnew(nullptr, 0, &made), -1);
    EXPECT_EQ(made, nullptr);
    // afbopen of a file that cannot be opened leaves no writer.
    AFILEBUF *ab = reinterpret_cast<AFILEBUF *>(1);
    EXPECT_EQ(afbopen(path("no/such").c_str(), 0, AF_WRITE, 16, &ab), -1);
    EXPECT_EQ(errno, ENOENT);
    // The pointer began as a non-null dummy, so null here proves that the failing call sets it.
    EXPECT_EQ(ab, nullptr);
}

} // namespace
