// Channel information: the own channel's name and summary, channel handles, the keyword item
// lists (forms, per-item faults, continuations) and the mail-protocol identifier.
#include "api_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the channel calls against a small configuration of three channels: l, tcp_local and
// tcp_relay. SetUp puts the configuration and QOVA_CHANNEL in place, and a test then calls start()
// to initialise the library, so calls can also be tried before that point. The tests read a name
// either directly or through a handle from QOVAchannelGet, which is then passed with an item list
// to QOVAchannelGetKeyword. Lengths and statuses are written back into the caller's variables and
// items, which is why many start from junk values.
constexpr const char *CHANNELS_CNF = "! rules\n"
                                     "local.example $U@local.example\n"
                                     ".relay.example $U%$D@tcp_relay\n"
                                     "\n"
                                     "l\n"
                                     "local.example\n"
                                     "\n"
                                     "tcp_local smtp headerbottom master_debug exquota maxjobs 7 refuseehlo\n"
                                     "tcp-daemon\n"
                                     "\n"
                                     "tcp_relay smtp\n"
                                     "relay.example\n";

class ChannelTest : public api_test::ApiTest {
  protected:
    // The file and the variable are set after the base set-up and before any start(), because
    // initialisation has to find this configuration.
    void SetUp() override {
        ApiTest::SetUp();
        file("main.cnf", CHANNELS_CNF);
        setenv("QOVA_CHANNEL", "tcp_local", 1);
    }
    // Kept apart from SetUp so that BeforeInitialisation can run without it. A failed ASSERT here
    // leaves only this helper, and the calling test goes on.
    void start() { ASSERT_EQ(QOVAinitialize(0), ORVE__OK); }
    // The arguments come in another order than the fields, capacity before buffer in the
    // structure. Both result fields start at -9, so a test can tell a field that was not written
    // from one set to 0.
    static QOVA_keyword_item_list item(int32_t code, void *buffer, int32_t capacity) {
        return QOVA_keyword_item_list{code, capacity, buffer, -9, -9};
    }
};

TEST_F(ChannelTest, BeforeInitialisation) {
    // The handle starts non-null, so the null found afterwards proves that the failed call cleared
    // it.
    QOVA_channel chan{reinterpret_cast<void *>(1)};
    EXPECT_EQ(QOVAchannelGet(&chan, "tcp_local", 9), ORVE__NOCHANNEL);
    EXPECT_EQ(chan.really_is_void, nullptr);
    char b[40];
    int32_t n = 39;
    EXPECT_EQ(QOVAgetChannelName(b, &n, nullptr, nullptr), ORVE__NOCHANNEL);
    EXPECT_EQ(QOVAgetBlockSize(), 0);
    QOVA_keyword_item_list end{};
    EXPECT_EQ(QOVAchannelGetKeyword(QOVA_channel{}, &end), ORVE__BADCONTEXT);
}

TEST_F(ChannelTest, OwnChannelNameAndSummary) {
    start();
    EXPECT_EQ(QOVAgetBlockSize(), 1024);
    char b[40];
    // n carries the capacity in and the length out. 39 leaves one byte of the 40 for the closing
    // NUL.
    int32_t n = 39, k = -1;
    ASSERT_EQ(QOVAgetChannelName(b, &n, &k, nullptr), ORVE__OK);
    EXPECT_EQ(std::string(b, n), "tcp_local");
    EXPECT_EQ(k, 2 + 4 + 32) << "headerbottom, master_debug, exquota";
    // With room for 3 characters the name is cut to "tcp" and the status says so; it is not
    // refused.
    n = 3;
    EXPECT_EQ(QOVAgetChannelName(b, &n, nullptr, nullptr), ORVE__STRTRU);
    EXPECT_EQ(std::string(b, n), "tcp");
    api_descriptor d{b, 39};
    uint16_t dn = 0;
    ASSERT_EQ(QOVA_get_channel_name(&d, &dn, &k, nullptr), ORVE__OK);
    EXPECT_EQ(std::string(b, dn), "tcp_local");
    // The own channel is looked up at each call and not remembered from initialisation, so
    // removing the variable now is enough to lose it.
    unsetenv("QOVA_CHANNEL");
    EXPECT_EQ(QOVAgetChannelName(b, &n, &k, nullptr), ORVE__NOCHANNEL);
}

TEST_F(ChannelTest, TheDescriptorFormAlsoReadsTheEnvironmentsDebugSwitch) {
    start();
    setenv("QOVA_CHANNEL", "tcp_relay", 1);
    // Both spellings are set, so the test does not depend on the case in which the channel name
    // enters the variable's name. tcp_relay has no master_debug keyword, so bit 4 can only come
    // from here.
    setenv("QOVA_TCP_RELAY_MASTER_DEBUG", "1", 1);
    setenv("QOVA_tcp_relay_MASTER_DEBUG", "1", 1);
    char b[40];
    int32_t n = 39, camel = -1, desc = -1;
    ASSERT_EQ(QOVAgetChannelName(b, &n, &camel, nullptr), ORVE__OK);
    api_descriptor d{b, 39};
    uint16_t dn = 0;
    ASSERT_EQ(QOVA_get_channel_name(&d, &dn, &desc, nullptr), ORVE__OK);
    unsetenv("QOVA_TCP_RELAY_MASTER_DEBUG");
    unsetenv("QOVA_tcp_relay_MASTER_DEBUG");
    EXPECT_EQ(camel & 4, 0) << "the pointer form reads the channel only";
    EXPECT_EQ(desc & 4, 4);
    EXPECT_EQ(desc & 3, camel & 3) << "headerinc is the same in both";
}

TEST_F(ChannelTest, HandlesOfChannels) {
    start();
    QOVA_channel chan{};
    ASSERT_EQ(QOVAchannelGet(&chan, " ", 1), ORVE__OK) << "a blank name is the own channel";
    char name[40];
    // The empty item closes the list. The array is used again below, so each call overwrites the
    // same name buffer.
    QOVA_keyword_item_list items[] = {item(10, name, 40), {}};
    ASSERT_EQ(QOVAchannelGetKeyword(chan, items), ORVE__OK);
    EXPECT_STREQ(name, "tcp_local");
    ASSERT_EQ(QOVAchannelGet(&chan, "", 0), ORVE__OK);
    ASSERT_EQ(QOVAchannelGet(&chan, "tcp_relay", 9), ORVE__OK);
    ASSERT_EQ(QOVAchannelGetKeyword(chan, items), ORVE__OK);
    EXPECT_STREQ(name, "tcp_relay");
    // The handle still held tcp_relay; a failed lookup sets it to null and does not leave the
    // earlier channel in it.
    EXPECT_EQ(QOVAchannelGet(&chan, "tcp_nowhere", 11), ORVE__NOCHANNEL);
    EXPECT_EQ(chan.really_is_void, nullptr);
    // 33 characters are refused outright, where a short output buffer would merely cut.
    EXPECT_EQ(QOVAchannelGet(&chan, std::string(33, 'c').data(), 33), ORVE__STRTRUERR);
    char l[] = "l";
    api_descriptor d{l, 1};
    EXPECT_EQ(QOVA_channel_get(&chan, &d), ORVE__OK);
    EXPECT_EQ(QOVAchannelDispose(&chan), ORVE__OK);
    EXPECT_NE(chan.really_is_void, nullptr) << "nothing is released";
}

TEST_F(ChannelTest, KeywordItemsAndTheirFaults) {
    start();
    QOVA_channel chan{};
    ASSERT_EQ(QOVAchannelGet(&chan, "", 0), ORVE__OK);
    int32_t maxjobs = 0, debug = 0, ehlo = 0, small = 0, after21 = 0, after129 = 0;
    // cut has five bytes but is offered as four, so the '#' in the last one shows any write past
    // the capacity. ch does the same for a capacity of 0.
    char name[40], cut[5] = {'x', 'x', 'x', 'x', '#'}, ch = '#';
    // Good items stand behind bad ones on purpose: 33 follows the unknown 21, and 30 comes last
    // after several refused items. Their OK statuses prove that a bad item does not stop the walk.
    QOVA_keyword_item_list items[] = {
        item(61, &maxjobs, 4), item(56, &debug, 4), item(10, name, 40), item(39, &small, 3),
        item(21, &small, 4),   item(33, &after21, 4), item(129, &small, 4), item(27, &ehlo, 4),
        item(10, cut, 4),      item(15, &ch, 0),      item(2, nullptr, 4),  item(-3, &small, 4),
        item(30, &after129, 4), {}};
    ASSERT_EQ(QOVAchannelGetKeyword(chan, items), ORVE__OK) << "item faults stay in the items";
    EXPECT_EQ(maxjobs, 7);
    EXPECT_EQ(items[0].item_length, 4);
    EXPECT_EQ(debug, 1);
    EXPECT_EQ(items[1].item_length, 1) << "a flag is a 32-bit value of length 1";
    EXPECT_STREQ(name, "tcp_local");
    EXPECT_EQ(items[2].item_length, 9);
    // A capacity of 3 cannot hold the 32-bit value, so nothing is stored and the length becomes 0,
    // unlike the unknown code below.
    EXPECT_EQ(items[3].item_status, ORVE__BADITEMSIZE);
    EXPECT_EQ(items[3].item_length, 0);
    EXPECT_EQ(items[4].item_status, ORVE__BADITEMCODE);
    EXPECT_EQ(items[4].item_length, -9) << "an unknown code keeps its length";
    EXPECT_EQ(items[5].item_status, ORVE__OK);
    EXPECT_EQ(items[6].item_status, ORVE__BADITEMCODE);
    EXPECT_EQ(ehlo, 5) << "refuseehlo (-2) is answered as 5";
    // Here the capacity includes the NUL: 4 bytes hold "tcp" and the NUL, so the length is 3.
    EXPECT_EQ(items[8].item_status, ORVE__STRTRU);
    EXPECT_EQ(items[8].item_length, 3);
    EXPECT_EQ(std::string(cut, 4), std::string("tcp\0", 4));
    EXPECT_EQ(cut[4], '#') << "nothing past the buffer";
    EXPECT_EQ(items[9].item_status, ORVE__OK);
    EXPECT_EQ(items[9].item_length, 0);
    EXPECT_EQ(ch, '#');
    EXPECT_EQ(items[10].item_status, ORVE__BADITEMADDR);
    EXPECT_EQ(items[11].item_status, ORVE__BADITEMCODE);
    EXPECT_EQ(items[12].item_status, ORVE__OK);
}

TEST_F(ChannelTest, ContinuationsEndAndNeverLoop) {
    start();
    QOVA_channel chan{};
    ASSERT_EQ(QOVAchannelGet(&chan, "", 0), ORVE__OK);
    int32_t maxjobs = 0, lines = 0;
    QOVA_keyword_item_list second[] = {item(62, &lines, 4), {}};
    // Item code 1 continues the walk at the list its buffer points to. The link itself ends this
    // array, so no empty item follows it.
    QOVA_keyword_item_list first[] = {item(61, &maxjobs, 4), item(1, second, 0)};
    ASSERT_EQ(QOVAchannelGetKeyword(chan, first), ORVE__OK);
    EXPECT_EQ(maxjobs, 7);
    EXPECT_EQ(second[0].item_length, 4);

    QOVA_keyword_item_list dangling[] = {item(61, &maxjobs, 4), item(1, nullptr, 0)};
    EXPECT_EQ(QOVAchannelGetKeyword(chan, dangling), ORVE__NO);
    QOVA_keyword_item_list self[2] = {item(61, &maxjobs, 4), {}};
    // The link leads back to the start of its own array. The call must notice this and return, or
    // the test would hang.
    self[1] = item(1, self, 0);
    EXPECT_EQ(QOVAchannelGetKeyword(chan, self), ORVE__NO) << "a list that continues into itself ends";
    EXPECT_EQ(QOVAchannelGetKeyword(chan, nullptr), ORVE__NO);
}

TEST_F(ChannelTest, MailProtocol) {
    const char *oid = "1.3.6.1.2.1.28.2.1.24.25";
    // The library is not started here, and tcp_intranet is not in the configuration, so the answer
    // comes from the name alone. Case does not matter, and "tcp_" with nothing behind it does not
    // count.
    const struct {
        const char *channel;
        const char *result;
    } cases[] = {{"TCP_LOCAL", oid}, {"tcp_intranet", oid}, {"tcp_", ""}, {"l", ""}, {nullptr, ""}};
    for (const auto &c : cases) {
        // The junk shows that an empty answer is really written, with n at 0 and a NUL in b[0].
        char b[40] = "junk";
        int32_t n = 39;
        const int32_t len = c.channel != nullptr ? static_cast<int32_t>(strlen(c.channel)) : 0;
        EXPECT_EQ(QOVAchannelToMailProtocol(c.channel, len, b, &n), ORVE__OK);
        EXPECT_EQ(std::string(b, n), c.result);
        EXPECT_EQ(b[n], '\0');
    }
    char b[40];
    // Ten characters of the identifier fit, which cuts it just after a dot.
    int32_t n = 10;
    EXPECT_EQ(QOVAchannelToMailProtocol("tcp_local", 9, b, &n), ORVE__STRTRU);
    EXPECT_EQ(std::string(b, n), "1.3.6.1.2.");
}

} // namespace
