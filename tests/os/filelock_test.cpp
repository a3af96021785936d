// Record locks between processes: shared and exclusive locks, the replaced-file check, and the
// keyed-database locks with their retries. The other process is a Python peer using fcntl.
#include "support/tailor_fixture.h"

#include "core/vstring.h"
#include "os/filelock.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

using orve_test::python_peer;

// Fixture with one small file to lock. Record locks of fcntl belong to the process, so two
// descriptors of the test itself would never conflict; the rival lock has to come from the peer
// process.
class FileLock : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        file_ = path("locked.dat");
        orve_test::write_file(file_, "data\n");
    }
    int open_rw() { return open(file_.c_str(), O_RDWR); }
    vstring name() {
        vstring v;
        orve::cs_sets(&v, file_.c_str());
        return v;
    }
    std::string file_;
};

TEST_F(FileLock, ExclusiveAndSharedLocksAgainstAWriteLockHolder) {
    python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, file_);
    ASSERT_EQ(peer.ready(), "locked");
    int fd = open_rw();
    ASSERT_GE(fd, 0);
    // Reset before each attempt, so that an EAGAIN left from the call before can't pass for a new
    // one.
    int err = -1;
    // The lock routines return 0 for a lock that was granted, 1 for one that is busy and -1 for an
    // error.
    EXPECT_EQ(os_excl_lock(fd, &err), 1);
    EXPECT_EQ(err, EAGAIN);
    err = -1;
    EXPECT_EQ(os_share_lock(fd, &err), 1);
    EXPECT_EQ(err, EAGAIN);
    vstring n = name();
    err = -1;
    EXPECT_EQ(os_excl_stat_lock(fd, &n, &err), 1);
    EXPECT_EQ(err, EAGAIN);
    // The peer has to be gone before the next attempt, which is made once and must succeed.
    peer.finish();
    EXPECT_EQ(os_excl_stat_lock(fd, &n, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(os_un_lock(fd, &err), 0);
    close(fd);
}

TEST_F(FileLock, TwoSharedLocksCoexistButExcludeAWriter) {
    python_peer peer(orve_test::PY_HOLD_READ_LOCK, file_);
    ASSERT_EQ(peer.ready(), "locked");
    int fd = open_rw();
    int err = -1;
    EXPECT_EQ(os_share_lock(fd, &err), 0);
    EXPECT_EQ(err, 0);
    vstring n = name();
    // The shared lock this process holds doesn't stand in its own way; the refusal comes from the
    // peer's shared lock.
    EXPECT_EQ(os_excl_stat_lock(fd, &n, &err), 1);
    EXPECT_EQ(err, EAGAIN);
    close(fd);
}

TEST_F(FileLock, ExclStatLockSeesAFileReplacedAfterItWasOpened) {
    // The descriptor stays with the old file even after the name leads to another one.
    int fd = open_rw();
    ASSERT_GE(fd, 0);
    orve_test::write_file(file_ + ".new", "other\n");
    // Another process moves a new file over the name while our descriptor stays open.
    python_peer mover("import os,sys\nos.rename(sys.argv[1]+'.new',sys.argv[1])\n"
                      "print('done',flush=True)\n",
                      file_);
    ASSERT_EQ(mover.ready(), "done");
    vstring n = name();
    int err = 12345;
    // Nobody holds a lock here, yet the result is 1 as for a busy file. Only the untouched error
    // value tells the two cases apart.
    EXPECT_EQ(os_excl_stat_lock(fd, &n, &err), 1);
    EXPECT_EQ(err, 12345) << "the error out-parameter is left alone";
    // The same check on a descriptor of the file that now has the name succeeds.
    int fd2 = open_rw();
    EXPECT_EQ(os_excl_stat_lock(fd2, &n, &err), 0);
    EXPECT_EQ(err, 0);
    close(fd2);
    close(fd);
}

TEST_F(FileLock, ExclStatLockOnAMissingNameOrEmptyName) {
    int fd = open_rw();
    vstring empty;
    empty.length = 0;
    int err = 0;
    EXPECT_EQ(os_excl_stat_lock(fd, &empty, &err), -1);
    vstring gone;
    orve::cs_sets(&gone, path("nothing-here").c_str());
    EXPECT_EQ(os_excl_stat_lock(fd, &gone, &err), -1);
    EXPECT_EQ(err, ENOENT);
    // A bad descriptor is an error and not a busy lock, hence -1.
    EXPECT_EQ(os_share_lock(-1, &err), -1);
    EXPECT_EQ(err, EBADF);
    close(fd);
}

// The database handle used by the tests: a descriptor in a box.
struct fake_db {
    int fd;
};
// Stands in for the database library: takes the descriptor out of the handle and returns 0 for
// success.
int fake_db_fd(void *db, int *fd) {
    *fd = static_cast<fake_db *>(db)->fd;
    return 0;
}

TEST_F(FileLock, GetLockGivesUpAfterTenRetriesOneSecondApart) {
    orve_test::install_fast_sleep();
    orve_test::fast_sleep_total = 0;
    os_database_fd_routine old = os_set_database_fd_routine(fake_db_fd);
    fake_db db{open_rw()};
    {
        // The inner block ends the peer, and with it the lock, before the second attempt.
        python_peer peer(orve_test::PY_HOLD_WRITE_LOCK, file_);
        ASSERT_EQ(peer.ready(), "locked");
        EXPECT_EQ(os_get_lock(&db, 0, 0), 0);
        // Ten waits of 100 units, one second each, add up to 1000. The replaced sleep only counts
        // them.
        EXPECT_EQ(orve_test::fast_sleep_total.load(), 10 * 100);
    }
    orve_test::fast_sleep_total = 0;
    EXPECT_EQ(os_get_lock(&db, 0, 0), 1);
    // A free lock is taken at the first attempt, without any wait.
    EXPECT_EQ(orve_test::fast_sleep_total.load(), 0);
    os_free_lock(&db, 0);
    EXPECT_EQ(os_database_atomic_lock(&db), 1);
    os_database_atomic_unlock(&db);
    close(db.fd);
    // The routine is set for the whole process, so the former one is put back for later tests.
    os_set_database_fd_routine(old);
}

TEST_F(FileLock, DatabaseLocksWithoutADescriptorFail) {
    // Without a routine there is no way from the handle to a descriptor, and the lock is refused.
    // With the routine back in place, a null handle is refused too.
    os_database_fd_routine old = os_set_database_fd_routine(nullptr);
    fake_db db{-1};
    EXPECT_EQ(os_get_lock(&db, 0, 0), 0);
    EXPECT_EQ(os_database_atomic_lock(&db), 0);
    os_set_database_fd_routine(fake_db_fd);
    EXPECT_EQ(os_get_lock(nullptr, 0, 0), 0);
    os_set_database_fd_routine(old);
}

} // namespace
