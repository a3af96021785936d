// Hold lists: reading, holding and releasing channels in the file, the refusals, the job
// controller in front in mode 2, and updates through the companion file and a rename.
//
// Expected file contents are written out by hand from the list format (lower-case names, each
// followed by LF); the files are read back with plain reads. The channel table is a registered
// lookup that knows a fixed set of names; the job controller is a peer on loopback.
#include "os/jbc_double.h"
#include "support/cs_fixtures.h"
#include "support/tailor_fixture.h"

#include "os/holdlist.h"
#include "os/jbcseam.h"

#include <orve/qova_err.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

const void *known_channel(const char *chancode) {
    static const char *names[] = {"tcp_local", "tcp", "l", "conversion", "x", "y", "bitbucket"};
    std::string c(chancode, 32);
    c.erase(c.find_last_not_of(' ') + 1);
    for (const char *n : names)
        if (c == n) return n;
    if (c.size() == 32 || c.rfind("ch", 0) == 0) return chancode; // long test names
    return nullptr;
}

class HoldListTest : public orve_test::TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        hold_ = path("hold/held_channels");
        fs::create_directories(path("hold"));
        write_tailor({"ORVE_HOLD=" + hold_});
        old_lookup_ = os_set_channel_lookup_routine(known_channel);
        os_environment.queue_cache_mode = 1;
    }
    void TearDown() override {
        os_set_channel_lookup_routine(old_lookup_);
        os_set_jbc_routines(nullptr);
        TailorTest::TearDown();
    }
    int hold(const std::string &c) {
        return os_change_hold_list(c.data(), static_cast<int>(c.size()), false);
    }
    int release(const std::string &c) {
        return os_change_hold_list(c.data(), static_cast<int>(c.size()), true);
    }
    std::string file() { return fs::exists(hold_) ? orve_test::read_file(hold_) : "<none>"; }
    std::string list() {
        bigvstring b;
        EXPECT_EQ(os_get_hold_list(&b), 0);
        return orve_test::text(b);
    }

    std::string hold_;
    os_channel_lookup_routine old_lookup_ = nullptr;
};

TEST_F(HoldListTest, HoldingAndReleasingKeepLowerCaseNamesEachWithItsLineFeed) {
    EXPECT_EQ(list(), "");
    EXPECT_EQ(hold("TCP_Local"), 0);
    EXPECT_EQ(file(), "tcp_local\n");
    EXPECT_EQ(hold("tcp_local"), 1) << "already held";
    EXPECT_EQ(file(), "tcp_local\n");
    EXPECT_EQ(hold("tcp"), 0) << "a prefix of a held name is another channel";
    EXPECT_EQ(hold("conversion"), 0);
    EXPECT_EQ(file(), "tcp_local\ntcp\nconversion\n");
    EXPECT_EQ(list(), "\ntcp_local\ntcp\nconversion\n");
    EXPECT_EQ(release("tcp"), 0);
    EXPECT_EQ(file(), "tcp_local\nconversion\n");
    EXPECT_EQ(release("tcp"), 1) << "not held";
    EXPECT_EQ(release("TCP_LOCAL"), 0);
    EXPECT_EQ(release("conversion"), 0) << "the only held channel";
    EXPECT_EQ(file(), "<none>");
    EXPECT_EQ(release("conversion"), 1);
    EXPECT_FALSE(fs::exists(hold_ + ".NEW"));
}

TEST_F(HoldListTest, ALastNameWithoutItsLineFeedIsStillFound) {
    orve_test::write_file(hold_, "x\ny");
    EXPECT_EQ(list(), "\nx\ny\n");
    EXPECT_EQ(hold("y"), 1);
    EXPECT_EQ(release("y"), 0);
    EXPECT_EQ(file(), "x\n");
    orve_test::write_file(hold_, "");
    EXPECT_EQ(release("x"), 1);
    EXPECT_EQ(file(), "<none>") << "an empty list file is removed";
}

TEST_F(HoldListTest, BadArgumentsAndUnknownChannelsChangeNothing) {
    orve_test::write_file(hold_, "x\n");
    const std::string long33(33, 'c');
    EXPECT_EQ(hold(long33), -2);
    EXPECT_EQ(os_change_hold_list(nullptr, 3, false), -2);
    EXPECT_EQ(hold(""), -2);
    EXPECT_EQ(hold(std::string(32, 'c')), 0) << "32 characters are allowed";
    EXPECT_EQ(hold("nosuchchannel"), -5);
    EXPECT_EQ(release("nosuchchannel"), -5);
    EXPECT_EQ(file(), "x\n" + std::string(32, 'c') + "\n");

    // Without ORVE_HOLD: a release has nothing to do, a hold cannot be kept.
    write_tailor({"ORVE_OTHER=" + hold_});
    drop_tailor();
    EXPECT_EQ(release("x"), 1);
    EXPECT_EQ(hold("x"), -1);
    EXPECT_EQ(list(), "");
}

TEST_F(HoldListTest, AListBeyondItsCapacityIsNeitherGrownNorCut) {
    // 120 names of nine bytes: 1080 bytes, of which 1023 are read.
    std::string content;
    for (int i = 0; i < 120; ++i) content += "ch" + std::to_string(100000 + i) + "\n";
    orve_test::write_file(hold_, content);
    EXPECT_EQ(list(), "\n" + content.substr(0, 1023));
    EXPECT_EQ(hold("tcp"), -4);
    EXPECT_EQ(release("ch100000"), -4) << "rewriting the read part would lose later holds";
    EXPECT_EQ(release("ch100119"), -4);
    EXPECT_EQ(file(), content);
    EXPECT_EQ(hold("ch100000"), 1);

    // A list filled up to 1024 characters takes no more.
    std::string full;
    while (full.size() + 9 <= 1023) full += "ch" + std::to_string(200000 + full.size()) + "\n";
    orve_test::write_file(hold_, full);
    const int room = 1024 - static_cast<int>(full.size() + 1) - 1;
    ASSERT_GE(room, 2);
    EXPECT_EQ(hold("ch" + std::string(static_cast<size_t>(room - 2), 'c')), 0);
    EXPECT_EQ(hold("x"), -4);
    EXPECT_EQ(file().size(), 1023u);
}

TEST_F(HoldListTest, UpdatesReplaceTheFileThroughTheCompanionFile) {
    orve_test::write_file(hold_, "x\n");
    struct stat before, after;
    ASSERT_EQ(stat(hold_.c_str(), &before), 0);
    EXPECT_EQ(hold("y"), 0);
    ASSERT_EQ(stat(hold_.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file was renamed over the list";
    EXPECT_FALSE(fs::exists(hold_ + ".NEW"));

    // When the companion file cannot be made, the list stays as it was.
    fs::create_directories(hold_ + ".NEW");
    EXPECT_EQ(hold("l"), -3);
    EXPECT_EQ(release("x"), -3);
    EXPECT_EQ(file(), "x\ny\n");
    fs::remove(hold_ + ".NEW");
    fs::remove(hold_);
    fs::create_directories(hold_ + ".NEW");
    EXPECT_EQ(hold("x"), -3) << "a new list is created through the companion file too";
    EXPECT_EQ(file(), "<none>");
}

TEST_F(HoldListTest, UnreadableListIsAnError) {
    fs::create_directories(hold_);
    bigvstring b;
    EXPECT_EQ(os_get_hold_list(&b), -1);
    EXPECT_EQ(hold("x"), -1);
    write_tailor({"ORVE_HOLD=" + path("not_a_dir/x/list")});
    orve_test::write_file(path("not_a_dir"), "");
    drop_tailor();
    EXPECT_EQ(os_get_hold_list(&b), 0) << "a path through a file is a missing list";
    EXPECT_EQ(b.length, 0);
}

TEST_F(HoldListTest, JobControllerIsToldFirstInMode2) {
    os_environment.queue_cache_mode = 2;
    orve_test::jbc_peer peer;
    orve_test::use_jbc_client(peer.port());
    EXPECT_EQ(hold("TCP_Local"), 0);
    EXPECT_EQ(file(), "tcp_local\n");
    peer.answer('q', "Z");
    EXPECT_EQ(release("tcp_local"), -5) << "the job controller does not know the channel";
    peer.answer('q', "Y");
    EXPECT_EQ(release("tcp_local"), -3) << "a status other than OK, NET or NOCHANNEL is a refusal";
    EXPECT_EQ(file(), "tcp_local\n");
    EXPECT_EQ(release("tcp_local"), 0);
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"Q:TCP_Local", "q:tcp_local",
                                                         "q:tcp_local", "q:tcp_local"}));

    // Nobody listening: the file is changed all the same.
    orve_test::use_jbc_client(0);
    EXPECT_EQ(hold("l"), 0);
    EXPECT_EQ(file(), "l\n");
}

} // namespace
