// Block, text and byte-stream files: creation modes, appends, line reading with CR LF,
// standard input, exclusive creation, locks held by another process, and delete on close.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "os/bsfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orve_test::vs;

// Exercises the os_ block, text and byte-stream calls on real files in the test directory,
// checking the result, the error number and then the bytes or mode through separate helpers. Names
// go in as vstrings built by vs, and one name is often reused for several opens. Lock refusals
// need a second process, so those parts start a python_peer and wait for its "locked" line before
// trying the open. The peer comes last in its test, because its lock stays in the way of later
// opens.
class BlockAndTextFiles : public orve_test::TailorTest {
  protected:
    // A failed stat gives 07777, which no result masked with 0777 can equal, so a missing file
    // fails the comparison instead of passing as some mode.
    mode_t mode_of(const std::string &p) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0) return 07777;
        return st.st_mode & 0777;
    }
};

TEST_F(BlockAndTextFiles, BlockFilesAreCreatedWithoutTruncatingAndLockedWhenNotShared) {
    const std::string p = path("block.dat");
    vstring name = vs(p);
    int fd = -1, err = -1;
    ASSERT_EQ(os_open_block(&fd, &name, &err, 1), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(mode_of(p), 0744u);
    EXPECT_EQ(os_close_block(fd, &err), 0);
    // Bytes put in between two opens show that the second one finds the file and leaves its
    // content alone.
    orve_test::write_file(p, "kept");
    ASSERT_EQ(os_open_block(&fd, &name, &err, 0), 0);
    EXPECT_EQ(orve_test::read_file(p), "kept");
    EXPECT_EQ(os_close_block(fd, &err), 0);
    // Nothing may open a file between the two closes: the system could hand out the same number
    // again, and the second close would then succeed.
    EXPECT_EQ(os_close_block(fd, &err), -1);
    EXPECT_EQ(err, EBADF);

    orve_test::python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, p);
    ASSERT_EQ(peer.ready(), "locked");
    // The last argument decides: 0 asks for the file unshared and fails at once on the peer's
    // lock, 1 opens it in spite of that lock.
    EXPECT_EQ(os_open_block(&fd, &name, &err, 0), -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(os_open_block(&fd, &name, &err, 1), 0);
    os_close_block(fd, &err);
}

TEST_F(BlockAndTextFiles, TextStreamsAppendLinesAndReadThemBackWithoutLineEnds) {
    const std::string p = path("log.txt");
    orve_test::write_file(p, "abc\r\nsecond line\n");
    vstring name = vs(p);
    FILE *f = nullptr;
    int err = -1;
    ASSERT_EQ(os_open_text(&f, &name, &err, false), 0);
    int n = -1;
    char buf[8];
    ASSERT_EQ(os_read_text(f, sizeof buf, &n, &err, buf), 0);
    // Five bytes were consumed, but CR and LF are both left out of the count.
    EXPECT_EQ(n, 3);
    // A line longer than the buffer comes in pieces, the first without its line end.
    ASSERT_EQ(os_read_text(f, sizeof buf, &n, &err, buf), 0);
    EXPECT_EQ(std::string(buf, n), "second ");
    ASSERT_EQ(os_read_text(f, sizeof buf, &n, &err, buf), 0);
    EXPECT_EQ(std::string(buf, n), "line");
    // End of file is reported as -1. Having reached it also matters for the next step, since C
    // allows output straight after input on one stream only when the input hit end of file.
    EXPECT_EQ(os_read_text(f, sizeof buf, &n, &err, buf), -1);
    EXPECT_EQ(os_write_text(f, 5, &err, "added"), 0);
    // An empty text still writes its line end, which is the second of the two newlines closing the
    // expected content.
    EXPECT_EQ(os_write_text(f, 0, &err, ""), 0);
    EXPECT_EQ(os_close_text(&f, &err), 0);
    EXPECT_EQ(orve_test::read_file(p), "abc\r\nsecond line\nadded\n\n");

    const std::string fresh = path("new.txt");
    name = vs(fresh);
    ASSERT_EQ(os_open_text(&f, &name, &err, true), 0);
    EXPECT_EQ(mode_of(fresh), 0600u);
    os_close_text(&f, &err);

    orve_test::python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, fresh);
    ASSERT_EQ(peer.ready(), "locked");
    EXPECT_EQ(os_open_text(&f, &name, &err, false), -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(f, nullptr);
}

TEST_F(BlockAndTextFiles, ReadingOpensStandardInputMissingFilesAndLockedOnes) {
    int fd = -1, err = -1, alq = 0;
    vstring name = vs(path("absent"));
    // The result tells the causes apart: 1 is open, -4 a missing file, -2 a lock held elsewhere,
    // and 0 the overlong name tested further down.
    EXPECT_EQ(os_open_file_read(&name, &fd, &err, 1, &alq), -4);
    EXPECT_EQ(err, ENOENT);

    vstring dash = vs("-");
    ASSERT_EQ(os_open_file_read(&dash, &fd, &err, 1, &alq), 1);
    struct stat a {
    }, b{};
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(fstat(0, &b), 0);
    // A different number on the same inode means standard input was duplicated, so closing fd
    // leaves descriptor 0 usable.
    EXPECT_NE(fd, 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(alq, -1);
    close(fd);

    const std::string p = path("data.bin");
    // Sizes are counted in 512-byte blocks, rounded up: 512 bytes fill one block, 513 need a
    // second, and an empty file has none.
    for (auto [size, blocks] : {std::pair{0, 0}, {1, 1}, {512, 1}, {513, 2}}) {
        orve_test::write_file(p, std::string(size, 'x'));
        name = vs(p);
        ASSERT_EQ(os_open_file_read(&name, &fd, &err, 0, &alq), 1);
        EXPECT_EQ(alq, blocks) << size;
        close(fd);
    }
    orve_test::python_peer peer(orve_test::PY_HOLD_READ_LOCK, p);
    ASSERT_EQ(peer.ready(), "locked");
    // The peer holds just a read lock, so an unshared open conflicts even with other readers.
    EXPECT_EQ(os_open_file_read(&name, &fd, &err, 0, &alq), -2);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(os_open_file_read(&name, &fd, &err, 1, &alq), 1);
    close(fd);
}

TEST_F(BlockAndTextFiles, WritingAppendsCreatesAndCreatesExclusively) {
    const std::string p = path("out.bin");
    vstring name = vs(p);
    int fd = -1, err = -1;
    ASSERT_EQ(os_open_file_write(&name, &fd, &err, 1, 0), 1);
    EXPECT_EQ(mode_of(p), 0700u);
    // Offset 2 and count 3 pick "abc" out of "xxabcxx"; the x characters around it must not reach
    // the file.
    EXPECT_EQ(os_write_file(fd, 2, 3, &err, "xxabcxx"), 1);
    EXPECT_EQ(os_close_bsfile(fd, &name, &err, 0), 1);
    ASSERT_EQ(os_open_file_write(&name, &fd, &err, 1, 1), 1);
    EXPECT_EQ(os_write_file(fd, 0, 3, &err, "def"), 1);
    os_close_bsfile(fd, &name, &err, 0);
    EXPECT_EQ(orve_test::read_file(p), "abcdef");
    // Append 0 neither truncates nor appends: it writes from the start.
    ASSERT_EQ(os_open_file_write(&name, &fd, &err, 0, 0), 1);
    EXPECT_EQ(os_write_file(fd, 0, 1, &err, "A"), 1);
    os_close_bsfile(fd, &name, &err, 0);
    EXPECT_EQ(orve_test::read_file(p), "Abcdef");

    // Append -1 asks for exclusive creation. Here an existing file and a locked one both give 0,
    // and the error number alone separates them.
    EXPECT_EQ(os_open_file_write(&name, &fd, &err, -1, 0), 0);
    EXPECT_EQ(err, EEXIST);
    vstring fresh = vs(path("fresh.bin"));
    ASSERT_EQ(os_open_file_write(&fresh, &fd, &err, -1, 0), 1);
    os_close_bsfile(fd, &fresh, &err, 0);

    orve_test::python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, p);
    ASSERT_EQ(peer.ready(), "locked");
    EXPECT_EQ(os_open_file_write(&name, &fd, &err, 1, 0), 0);
    EXPECT_EQ(err, EAGAIN);
}

TEST_F(BlockAndTextFiles, ReadingInChunksAndClosingWithDelete) {
    const std::string p = path("chunks.bin");
    orve_test::write_file(p, "0123456789");
    vstring name = vs(p);
    int fd = -1, err = -1, alq = 0;
    ASSERT_EQ(os_open_file_read(&name, &fd, &err, 1, &alq), 1);
    char buf[16] = {};
    int got = -1;
    // The 4 is an offset into the buffer, not the file: characters 0 to 5 of the file land in
    // buf[4] to buf[9].
    EXPECT_EQ(os_read_file(fd, 4, 6, &got, &err, buf), 1);
    EXPECT_EQ(got, 6);
    EXPECT_EQ(std::string(buf + 4, 6), "012345");
    // Asking for 16 with four bytes left is a success with a short count; the next call reports
    // the end.
    EXPECT_EQ(os_read_file(fd, 0, 16, &got, &err, buf), 1);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(os_read_file(fd, 0, 16, &got, &err, buf), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(err, 0);
    // The name goes while the descriptor is still open.
    os_environment.mm_fsync = 1;
    EXPECT_EQ(os_close_bsfile(fd, &name, &err, 1), 1);
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    // End of file and a failed read both return 0 with a count of 0, so a caller has to look at
    // err: 0 above, EBADF here.
    EXPECT_EQ(os_read_file(fd, 0, 1, &got, &err, buf), 0);
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(got, 0);
}

TEST_F(BlockAndTextFiles, OverlongNamesAreRefusedNotCut) {
    // 256 characters: one more than the descriptor and stream opens take.
    const std::string base = path(std::string(300, 'n'));
    vstring name = vs(base);
    // vs cuts the path to 256 characters. What remains is short enough for the system itself, so
    // ENAMETOOLONG has to come from the calls' own limit.
    ASSERT_EQ(name.length, 256);
    int fd = -1, err = 0, alq = 0;
    FILE *f = nullptr;
    EXPECT_EQ(os_open_block(&fd, &name, &err, 1), -1);
    EXPECT_EQ(err, ENAMETOOLONG);
    EXPECT_EQ(os_open_text(&f, &name, &err, true), -1);
    EXPECT_EQ(err, ENAMETOOLONG);
    EXPECT_EQ(os_open_file_read(&name, &fd, &err, 1, &alq), 0);
    EXPECT_EQ(err, ENAMETOOLONG);
}

} // namespace
