// Shared memory segments named by key files: who may create them, re-creation with a new size,
// deletion, the share-info record, and what ipcs reports; read-only file mappings.
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "child_check.h"
#include "os/shmem.h"

#include <cerrno>
#include <cstdio>
#include <pwd.h>
#include <sstream>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orve_test::vs;

// Creates, attaches, re-creates and deletes shared memory segments named by key files in a
// temporary table directory, then compares the results with what ipcs, stat and access report. The
// fixture picks the MTA user and writes a tailor file naming that user and the directory, so that
// ORVE_TABLE:seg leads to a file whose key the tests can work out for themselves. Calls that
// create segments run in a child process, because they may change its user identity; the parent
// then inspects what the child left behind. The last test covers file mappings, which need no
// segment.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The ipcs -m line of a key: owner, perms and bytes; empty when there is none.
struct ipcs_row {
    std::string owner, perms;
    long bytes = -1;
};
// The key is printed as ipcs prints it, with eight padded hex digits: key 0x1a2b is looked up as
// "0x00001a2b". Heading and blank lines never equal such a text, so they are skipped. Without a
// match bytes keeps its initial -1, which no real segment can have.
ipcs_row ipcs_for(key_t key) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(key));
    std::istringstream in(run("ipcs -m 2>/dev/null"));
    std::string line;
    ipcs_row row;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string k, id;
        if (!(f >> k >> id) || k != hex) continue;
        f >> row.owner >> row.perms >> row.bytes;
    }
    return row;
}

class SharedMemory : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        // As root the MTA user is nobody, so that ownership moves; otherwise it is the caller.
        root_ = geteuid() == 0;
        struct passwd *pw = root_ ? getpwnam("nobody") : getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        mta_ = pw->pw_name;
        mta_uid_ = pw->pw_uid;
        mta_gid_ = pw->pw_gid;
        table_ = dir_ + "/table";
        ASSERT_EQ(mkdir(table_.c_str(), 0700), 0);
        if (root_) {
            // The MTA user must reach the key files of the share-info record.
            ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
            ASSERT_EQ(chown(table_.c_str(), mta_uid_, mta_gid_), 0);
        }
        tailor_with("ORVE_USER=" + mta_);
    }
    void TearDown() override {
        // System V segments outlive the processes that used them, so both names are deleted after
        // each test. The results are ignored, because many tests create neither segment or just
        // one.
        for (const char *n : {"ORVE_TABLE:seg", OS_SHARE_INFO_NAME}) os_delete_share_memory(n);
        TailorTest::TearDown();
    }
    // Dropping the loaded list after the write makes the next lookup read the new file, so a test
    // can change the MTA user midway.
    void tailor_with(const std::string &user_line) {
        write_tailor({"ORVE_TABLE=" + table_, user_line});
        drop_tailor();
    }
    // ftok builds the key from the device and inode of the file together with OS_SHM_PROJECT, so
    // it follows the file itself and not the spelling of its path.
    key_t key_of(const char *file) { return ftok((table_ + "/" + file).c_str(), OS_SHM_PROJECT); }

    bool root_ = false;
    std::string mta_, table_;
    uid_t mta_uid_ = 0;
    gid_t mta_gid_ = 0;
};

TEST_F(SharedMemory, AttachingBeforeAnyCreationFails) {
    void *p = nullptr;
    int err = 0;
    EXPECT_EQ(os_attach_share_memory("ORVE_TABLE:seg", &p, &err), 0);
    EXPECT_EQ(err, ENOENT);
    os_share_info info;
    EXPECT_EQ(os_get_share_info(&info), 0);
}

TEST_F(SharedMemory, CreateAttachRecreateAndDelete) {
    const int rc = child_check::run_with_fresh_identity([&] {
        void *p = nullptr;
        int err = -1;
        CHILD_EQ(os_create_share_memory("ORVE_TABLE:seg", 1000, &p, &err), 1);
        CHILD_EQ(err, 0);
        // Six bytes take in the terminating zero, so the text can be read back as a C string.
        std::memcpy(p, "first", 6);
        void *q = nullptr;
        CHILD_EQ(os_attach_share_memory("ORVE_TABLE:seg", &q, &err), 1);
        CHILD_EQ(std::string(static_cast<char *>(q)), std::string("first"));
        shmdt(q);
        // Created again with another size: one segment of the new size, the old contents
        // still visible to those attached to the old one.
        void *r = nullptr;
        // p is still attached here, so the old segment has to live on beside the new one until it
        // is detached.
        CHILD_EQ(os_create_share_memory("ORVE_TABLE:seg", 2000, &r, &err), 1);
        CHILD_EQ(std::string(static_cast<char *>(p)), std::string("first"));
        // A new segment starts zeroed; an 'f' here would mean the old contents had been reused.
        CHILD_EQ(static_cast<char *>(r)[0], '\0');
        shmdt(p);
        shmdt(r);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    const ipcs_row row = ipcs_for(key_of("seg"));
    EXPECT_EQ(row.owner, mta_);
    EXPECT_EQ(row.perms, "644");
    // The child is gone and detached, yet the segment remains, with the second size of 2000 and
    // not the first of 1000.
    EXPECT_EQ(row.bytes, 2000);
    struct stat st {};
    ASSERT_EQ(stat((table_ + "/seg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(os_delete_share_memory("ORVE_TABLE:seg"), 1);
    EXPECT_NE(access((table_ + "/seg").c_str(), F_OK), 0);
    EXPECT_EQ(ipcs_for(key_of("seg")).bytes, -1);
    void *p = nullptr;
    int err = 0;
    EXPECT_EQ(os_attach_share_memory("ORVE_TABLE:seg", &p, &err), 0);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(os_delete_share_memory("ORVE_TABLE:seg"), 0);
}

TEST_F(SharedMemory, AnOrdinaryUserMayNotCreate) {
    // No account has this name, so whoever runs the test cannot be the MTA user.
    tailor_with("ORVE_USER=no-such-mta-user");
    const bool root = root_;
    const int rc = child_check::run_with_fresh_identity([&] {
        if (root) {
            struct passwd *pw = getpwnam("nobody");
            CHILD_TRUE(pw != nullptr);
            // Root is exchanged for nobody inside the child, so that the refusal is tested for an
            // ordinary user while the parent keeps its rights.
            CHILD_EQ(setuid(pw->pw_uid), 0);
        }
        void *p = nullptr;
        int err = -1;
        CHILD_EQ(os_create_share_memory("ORVE_TABLE:seg", 100, &p, &err), 0);
        // err started at -1, so the zero was stored by the call: a refusal is told apart from a
        // failed system call, which gives an errno value.
        CHILD_EQ(err, 0);
        os_share_info info{};
        CHILD_EQ(os_put_share_info(&info), 0);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(access((table_ + "/seg").c_str(), F_OK), 0);
}

TEST_F(SharedMemory, TheShareInfoRecordTravelsWhole) {
    const int rc = child_check::run_with_fresh_identity([&] {
        os_share_info info;
        // The non-zero fill makes bytes that initialisation leaves alone differ from the zeroed
        // buffer read into later, so the comparison notices bytes that were not carried over.
        std::memset(&info, 0x33, sizeof info);
        os_init_share_info(&info);
        info.post_count = 12;
        info.return_count = -3;
        std::memcpy(info.dummy + 490, "tail", 4);
        CHILD_EQ(os_put_share_info(&info), 1);
        CHILD_EQ(geteuid(), mta_uid_);
        // umask can be read only by setting it; the value it returns, 022, is the mask that
        // os_put_share_info left in force.
        mode_t old = umask(0);
        CHILD_EQ(old, static_cast<mode_t>(022));
        os_share_info back;
        std::memset(&back, 0, sizeof back);
        CHILD_EQ(os_get_share_info(&back), 1);
        CHILD_EQ(std::memcmp(&back, &info, sizeof info), 0);
        CHILD_EQ(back.cache_close_time, 0);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    const ipcs_row row = ipcs_for(key_of("orve_share_info"));
    EXPECT_EQ(row.bytes, 512);
    EXPECT_EQ(row.owner, mta_);
    os_share_info back{};
    EXPECT_EQ(os_get_share_info(&back), 1);
    EXPECT_EQ(back.post_count, 12);
    EXPECT_EQ(std::string(back.dummy + 490, 4), "tail");
}

TEST_F(SharedMemory, FilesMapReadOnlyWhenTheyHoldSomething) {
    const std::string p = path("image.bin");
    orve_test::write_file(p, "mapped bytes");
    vstring name = vs(p);
    void *at = nullptr;
    ASSERT_EQ(os_attach_share_map_memory(&name, 0, &at), 1);
    EXPECT_EQ(std::string(static_cast<char *>(at), 12), "mapped bytes");
    munmap(at, 12);
    // An empty file has no bytes to map, so attaching gives 0, just as for an absent file.
    orve_test::write_file(p, "");
    EXPECT_EQ(os_attach_share_map_memory(&name, 0, &at), 0);
    name = vs(path("absent"));
    EXPECT_EQ(os_attach_share_map_memory(&name, 0, &at), 0);
    EXPECT_EQ(os_create_share_map_memory(&name, 0), 1);
    EXPECT_EQ(os_delete_share_map_memory(0), 1);
}

} // namespace
