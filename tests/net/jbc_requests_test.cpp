// Every job-controller request against the test double: the exact lines sent, the replies
// mapped to statuses and outputs, fields that are refused before any traffic, the listings
// and their callbacks, and threads sharing the main connection while one waits for work.
#include "net/jbc_support.h"

#include "net/jbc_internal.h"

#include "config/master.h"
#include "core/vstring.h"

#include <orve/qova_err.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

using jbc_test::jbc_peer;
using jbc_test::JbcTest;
using jbc_test::sleeps;

// Escapes a reply text for the JSON rule list.
std::string js(const std::string &t) {
    std::string o;
    for (char c : t) {
        // CR and LF become two-character escapes, and quotes and backslashes get a backslash in
        // front. Other characters pass unchanged, which is enough for the replies used here.
        if (c == '\n') o += "\\n";
        else if (c == '\r') o += "\\r";
        else if (c == '"' || c == '\\') (o += '\\') += c;
        else o += c;
    }
    return o;
}

// Builds one JSON rule. With "times" at 1 it answers a single request, so rules with the same
// match are used up in turn. Several replies form an array, the successive lines of one answer.
std::string rule(const std::string &match, const std::vector<std::string> &replies) {
    std::string r = R"({"match": ")" + js(match) + R"(", "times": 1, "reply": [)";
    for (size_t i = 0; i < replies.size(); ++i) r += (i ? ", \"" : "\"") + js(replies[i]) + "\"";
    return r + "]}";
}

// Keeps one scripted peer per test. serve must come before the first request, since it starts the
// peer and writes the configuration that points the client at it.
class JbcRequests : public JbcTest {
  protected:
    // Starts a peer answering the listed (match, reply) rules in order and configures the
    // client for it.
    void serve(const std::vector<std::pair<std::string, std::vector<std::string>>> &rules) {
        // Joins the rules into one JSON array in the order given, which is the order in which
        // equal matches are used.
        std::string list = "[";
        for (size_t i = 0; i < rules.size(); ++i)
            list.append(i ? ", " : "").append(rule(rules[i].first, rules[i].second));
        peer_ = std::make_unique<jbc_peer>(dir_, "k", list + "]");
        // A failed assertion here leaves serve only; the test body goes on.
        ASSERT_TRUE(peer_->ok());
        config(peer_->port, "k");
    }
    // The request lines without the logins, so tests can compare them whole. serve must have run,
    // as peer_ is null until then.
    std::vector<std::string> sent() const { return peer_->requests(); }
    // Owned here so that the peer outlives serve and goes away with the fixture.
    std::unique_ptr<jbc_peer> peer_;
};

// Requests that take a path split it again into channel tcp_local, subdirectory 7 and file
// ZZ0123.00. It is built before any test runs, so queue_path has to work without a fixture object.
const std::string FILE_PATH = JbcTest::queue_path("tcp_local", 7, "ZZ0123.00");

TEST_F(JbcRequests, AddLinesAndLoginChannel) {
    // The first letter of the answer sets the status: A is success, Z an unknown channel, and a
    // letter that does not belong here a network fault.
    serve({{"A:", {"A\n"}}, {"A:", {"A\n"}}, {"A:", {"Z\n"}}, {"A:", {"?\n"}}});
    EXPECT_EQ(FAT_Add(FILE_PATH.c_str(), -1, "mx1", 3, 3, "postmaster", -1, 0, 1234, 0, 0,
                      nullptr),
              ORVE__OK);
    // A nonzero time is sent after the 99 and wins over the text, which is dropped.
    EXPECT_EQ(FAT_Add(FILE_PATH.c_str(), -1, "mx1", 3, 3, "postmaster", -1, 0, 1234, 1700000000,
                      99, "ignored"),
              ORVE__OK);
    // With the time at 0 the text is sent instead, with a plus sign in front: "+1d".
    EXPECT_EQ(FAT_Add(FILE_PATH.c_str(), -1, "mx1", 3, 3, "postmaster", -1, 0, 1234, 0, 99,
                      "1d"),
              ORVE__NOCHANNEL);
    // Null host and owner are sent as a single blank each, so the fields keep their places. The
    // line appears once below, so an unexpected answer is not sent again.
    EXPECT_EQ(FAT_Add(FILE_PATH.c_str(), -1, nullptr, 0, 1, nullptr, 0, 5, 1, 0, 0, nullptr),
              ORVE__NET);
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "A:tcp_local:7:ZZ0123.00:mx1:3:postmaster:0:1234:0",
                          "A:tcp_local:7:ZZ0123.00:mx1:3:postmaster:0:1234:99:1700000000",
                          "A:tcp_local:7:ZZ0123.00:mx1:3:postmaster:0:1234:99:+1d",
                          "A:tcp_local:7:ZZ0123.00: :1: :5:1:0"}));
    // FAT_Add logs in under "*" although its request names tcp_local.
    const auto lines = peer_->lines();
    EXPECT_EQ(lines[0].line.substr(0, lines[0].line.rfind(':')),
              "h:" + std::to_string(getpid()) + ":*");
}

TEST_F(JbcRequests, LongHostsOwnersAndPatternsAreCut) {
    serve({{"A:", {"A\n"}}, {"E:", {"E\n"}}, {"S:", {"S\n"}}});
    // Head, middle and tail differ, so the lines sent show which end was cut. The host and owner
    // are 40 characters long and the filter 70 (9 + 51 + 10).
    const std::string host40 = "h234567890" + std::string(20, 'x') + "abcdefghij";
    const std::string owner40 = "o234567890" + std::string(20, 'y') + "ABCDEFGHIJ";
    const std::string filter70 = "F23456789" + std::string(51, 'z') + "0123456789";
    EXPECT_EQ(FAT_Add(FILE_PATH.c_str(), -1, host40.c_str(), -1, 1, owner40.c_str(), -1, 0, 1, 0,
                      0, nullptr),
              ORVE__OK);
    EXPECT_EQ(FAT_ReleaseHost("tcp_local", 9, host40.c_str(), 40), ORVE__OK);
    // The channel is a 32-byte field padded with blanks, with no NUL and a length of 0. The line
    // sent carries the name without the padding.
    char chan[32];
    memset(chan, ' ', sizeof chan);
    memcpy(chan, "tcp_local", 9);
    EXPECT_EQ(FAT_SubmitMaster(chan, 0, FAT_DELAY, filter70.c_str(), 70), ORVE__OK);
    // The host keeps its last 32 characters, hence substr(8) of 40. The owner keeps its first 32.
    // The filter keeps its last 65, hence substr(5) of 70.
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "A:tcp_local:7:ZZ0123.00:" + host40.substr(8) + ":1:" +
                              owner40.substr(0, 32) + ":0:1:0",
                          "E:tcp_local:" + host40.substr(8),
                          "S:tcp_local:" + filter70.substr(5) + ":D"}));
}

TEST_F(JbcRequests, RefusedBeforeAnyTraffic) {
    serve({});
    const std::string chan33(33, 'c');
    const std::string long_file = JbcTest::queue_path("tcp_local", 1, std::string(33, 'Z'));
    // With 600 digits as the final field the request cannot fit in 512 bytes.
    const std::string after(600, '1');
    FAT_QueueType_t qt = FAT_NORMAL;
    // Each call breaks one rule on lengths or characters. A line end inside a field would start a
    // second request, as "Q:other" after "mx1" would. The NUL case passes its length, 4, since -1
    // would stop the text at "mx".
    const std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"33-character channel", [&] { return FAT_Hold(chan33.c_str(), 33); }},
        {"33-character file name", [&] { return FAT_Delete(long_file.c_str(), -1); }},
        {"LF in a host",
         [&] { return FAT_RescheduleHost("tcp_local", 9, "mx1\nQ:other", -1, 0); }},
        {"CR in an owner",
         [&] { return FAT_Add(FILE_PATH.c_str(), -1, "mx", 2, 1, "pm\r", 3, 0, 0, 0, 0, nullptr); }},
        {"NUL in a host", [&] { return FAT_ReleaseHost("tcp_local", 9, "mx\0Q", 4); }},
        {"LF in a channel", [&] { return FAT_Release("a\nQ:b", -1); }},
        {"LF in a config value",
         [&] { return FAT_Change_Config(FAT_GLOBAL, "x", FAT_DEBUG, "1\nX:"); }},
        {"line over 512 bytes",
         [&] { return FAT_Add(FILE_PATH.c_str(), -1, "mx", 2, 1, "pm", 2, 0, 0, 0, 0, after.c_str()); }},
        {"no queue type",
         [&] { return FAT_GetWithHost("c", 1, "h", 1, nullptr, nullptr, nullptr, 0, nullptr,
                                      nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"33-character channel, GetFirst",
         [&] { return FAT_GetFirst(chan33.c_str(), -1, 1, nullptr, &qt, nullptr, nullptr, 0, nullptr); }},
    };
    // ORVE__NO tells a refused argument from a network fault. The checks come before the retry
    // loop, so there is neither a login nor a pause.
    for (const auto &c : calls) EXPECT_EQ(c.second(), ORVE__NO) << c.first;
    EXPECT_TRUE(peer_->lines().empty()) << "nothing reached the job controller";
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(JbcRequests, DomainLiteralKeepsItsColons) {
    serve({{"r:", {"r\n"}}});
    // The colons inside the brackets are sent as they are, although the colon also parts the
    // fields; the length -1 has the host measured.
    EXPECT_EQ(FAT_RescheduleHost("tcp_local", 9, "[IPv6:2001:db8::1]", -1, 42), ORVE__OK);
    EXPECT_EQ(sent(), std::vector<std::string>{"r:tcp_local:[IPv6:2001:db8::1]:42"});
}

TEST_F(JbcRequests, DefaultsOfNullTexts) {
    serve({{"Q:", {"Q\n"}}, {"F:", {"F\n"}}, {"E:", {"E\n"}}, {"g:", {"g\n"}}, {"B:", {"B\n"}}});
    // The queue type is also an input: its letter ends the F line, N here, and after the change
    // below it is the B in the g line.
    FAT_QueueType_t qt = FAT_NORMAL;
    EXPECT_EQ(FAT_Hold(nullptr, 0), ORVE__OK);
    EXPECT_EQ(FAT_GetWithHost(nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr,
                              nullptr, 0, &qt, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr),
              ORVE__EOF);
    EXPECT_EQ(FAT_ReleaseHost(nullptr, 0, nullptr, 0), ORVE__OK);
    qt = FAT_BOUNCE;
    EXPECT_EQ(FAT_GetFirstWild(nullptr, 0, nullptr, 0, &qt, nullptr, nullptr, 0, nullptr, nullptr),
              ORVE__EOF);
    EXPECT_EQ(FAT_Sync(), ORVE__OK);
    EXPECT_EQ(sent(), (std::vector<std::string>{"Q: ", "F:l: :N", "E: : ", "g: :B:*", "B:l"}));
}

// Holds the outputs of one call. The starting values, -9, 9 and "unset", occur in no reply below,
// so an output that was not written can be recognised.
struct get_with_host_out {
    int subdir = -9, filelen = -9, fulllen = -9, recipients = -9, ownerlen = -9, priority = -9,
        bytecount = -9;
    // owner has just 8 bytes, so a longer name shows how the capacity is applied.
    char filename[40] = "unset", fullname[300] = "unset", owner[8] = "unset";
    // Sent with the request as well as filled from the reply; the starting value gives the D in
    // the first line.
    FAT_QueueType_t qt = FAT_DELAY;
    os_system_time creation = 9, last_try = 9, due = 9, expiry = 9;
    int call() {
        return FAT_GetWithHost("tcp_local", 9, "mx1", 3, &subdir, filename, &filelen,
                               sizeof filename, fullname, &fulllen, sizeof fullname, &qt,
                               &recipients, owner, &ownerlen, sizeof owner, &priority, &bytecount,
                               &creation, &last_try, &due, &expiry);
    }
};

TEST_F(JbcRequests, GetWithHostReplies) {
    // A bare F means there is no message, X, Y and Z each map to a status of their own, and the
    // last reply stops after the file name.
    serve({{"F:", {"F\n"}},
           {"F:", {"f:7:ZZ0123.00:B:3:postmaster12:4:1234:100:200:300:400\n"}},
           {"F:", {"X\n"}},
           {"F:", {"Y\n"}},
           {"F:", {"Z\n"}},
           {"F:", {"F:12:ZZ9.00\r\n"}}});
    get_with_host_out o;
    // The flag is global to the process, so it is cleared before the calls that are checked for
    // setting it.
    mm_environment.reload_needed = 0;
    EXPECT_EQ(o.call(), ORVE__EOF);
    EXPECT_EQ(mm_environment.reload_needed, 0);
    EXPECT_EQ(o.call(), ORVE__OK);
    EXPECT_EQ(mm_environment.reload_needed, 1) << "'f' asks for a configuration reload";
    mm_environment.reload_needed = 0;
    EXPECT_EQ(o.subdir, 7);
    EXPECT_STREQ(o.filename, "ZZ0123.00");
    EXPECT_EQ(o.filelen, 9);
    // The reply carries only the subdirectory and the file name; the full path is put together
    // with the channel that was asked for.
    EXPECT_EQ(std::string(o.fullname), FILE_PATH);
    EXPECT_EQ(o.fulllen, static_cast<int>(FILE_PATH.size()));
    EXPECT_EQ(o.qt, FAT_BOUNCE);
    EXPECT_EQ(o.recipients, 3);
    EXPECT_STREQ(o.owner, "postmas") << "capacity 8 keeps 7 characters";
    EXPECT_EQ(o.ownerlen, 7);
    EXPECT_EQ(o.priority, 4);
    EXPECT_EQ(o.bytecount, 1234);
    EXPECT_EQ(o.creation, 100u);
    EXPECT_EQ(o.last_try, 200u);
    EXPECT_EQ(o.due, 300u);
    EXPECT_EQ(o.expiry, 400u);
    EXPECT_EQ(o.call(), ORVE__DOK);
    EXPECT_EQ(o.call(), ORVE__DONE);
    EXPECT_EQ(o.call(), ORVE__NOCHANNEL);
    // A new object, so that its starting values show which fields the broken reply reached.
    get_with_host_out partial;
    EXPECT_EQ(partial.call(), ORVE__NET) << "no ':' after the file name";
    EXPECT_EQ(partial.subdir, 12) << "fields read before the fault are kept";
    EXPECT_EQ(partial.recipients, -9);
    const auto s = sent();
    // Six calls made six requests: a malformed reply gives ORVE__NET at once and is not asked for
    // again.
    ASSERT_EQ(s.size(), 6u);
    // Only the first line is compared. The second reply changes o.qt to FAT_BOUNCE, and later
    // calls pass that value on.
    EXPECT_EQ(s[0], "F:tcp_local:mx1:D");
}

TEST_F(JbcRequests, MessageRepliesOfOtherRequests) {
    serve({{"O:", {"O:3:ZZ1.00:N:2:root:1:99:10:20:30:40\n"}},
           {"O:", {"O\n"}},
           {"o:", {"Y\n"}},
           {"f:", {"F:tcp_local:5:ZZ2.00:7:1:2:3:4:5:6\n"}},
           {"G:", {"G:mx.example:12:M:3\n"}},
           {"R:", {"R\n"}},
           {"W:", {"W\n"}},
           {"P:", {"anything\n"}},
           {"D:", {"D\n"}}});
    FAT_QueueType_t qt = FAT_UNKNOWN;
    int subdir = 0, rcpt = 0, ownerlen = 0, prio = 0, size = 0;
    char owner[33];
    os_system_time t[6] = {};
    // Of the path only the file name is sent. The reply gives the rest in the order subdirectory,
    // file, queue type, recipients, owner, priority, size and four times.
    EXPECT_EQ(FAT_ReserveMessage(FILE_PATH.c_str(), -1, &qt, &subdir, &rcpt, owner, &ownerlen,
                                 sizeof owner, &prio, &size, &t[0], &t[1], &t[2], &t[3]),
              ORVE__OK);
    EXPECT_EQ(qt, FAT_NORMAL);
    EXPECT_EQ(subdir, 3);
    EXPECT_STREQ(owner, "root");
    EXPECT_EQ(size, 99);
    EXPECT_EQ(t[3], 40u);
    // Outputs that are not wanted may be null, but the queue type is still passed. A bare O means
    // there is no such message to take.
    EXPECT_EQ(FAT_ReserveMessage(FILE_PATH.c_str(), -1, &qt, nullptr, nullptr, nullptr, nullptr,
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ORVE__EOF);
    EXPECT_EQ(FAT_ReleaseMessage(FILE_PATH.c_str(), -1), ORVE__DONE);
    char chan[33], fname[40], full[300];
    int chanlen = 0, flen = 0, fulllen = 0;
    mm_environment.reload_needed = 0;
    EXPECT_EQ(FAT_GetNotify(chan, &chanlen, &subdir, fname, &flen, sizeof fname, full, &fulllen,
                            sizeof full, &prio, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]),
              ORVE__OK);
    // Here the reload is signalled by F in answer to f, the reverse of FAT_GetWithHost: the letter
    // comes back in the other case.
    EXPECT_EQ(mm_environment.reload_needed, 1);
    mm_environment.reload_needed = 0;
    EXPECT_STREQ(chan, "tcp_local");
    EXPECT_EQ(chanlen, 9);
    // Unlike the F request, this one names no channel, so the path is built from the channel in
    // the reply.
    EXPECT_EQ(std::string(full), JbcTest::queue_path("tcp_local", 5, "ZZ2.00"));
    EXPECT_EQ(t[5], 6u);
    // The capacity passed is 1, room for the NUL alone, though the array has 2 bytes.
    char host[2] = "x";
    int hostlen = -1, nmsg = 0, depth = 0;
    qt = FAT_NORMAL;
    // The reply holds host, message count, queue type and depth. qt goes out as N and comes back
    // as FAT_MORE, so it is set again before the call.
    EXPECT_EQ(FAT_GetFirst("tcp_local", 9, 30, &depth, &qt, host, &hostlen, 1, &nmsg), ORVE__OK);
    EXPECT_STREQ(host, "") << "a host capacity of 1 gives an empty host";
    EXPECT_EQ(hostlen, 0);
    EXPECT_EQ(nmsg, 12);
    EXPECT_EQ(qt, FAT_MORE);
    EXPECT_EQ(depth, 3);
    vstring oldf, newf;
    initstrings(&oldf, FILE_PATH.c_str());
    initstrings(&newf, JbcTest::queue_path("tcp_local", 7, "ZY0123.01").c_str());
    // The channel is taken from the path, and the old and the new file name are sent side by side.
    EXPECT_EQ(FAT_Reschedule(&oldf, &newf, 2, 1, 500), ORVE__OK);
    EXPECT_EQ(FAT_Dump(3), ORVE__OK);
    // Its scripted reply is "anything", so a line is enough here and its letter is not checked.
    EXPECT_EQ(FAT_Change_Config(FAT_CHANNEL, "tcp_local", FAT_JOB_LIMIT, "4"), ORVE__OK);
    EXPECT_EQ(FAT_Delete(FILE_PATH.c_str(), -1), ORVE__OK);
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "O:ZZ0123.00", "O:ZZ0123.00", "o:ZZ0123.00", "f:", "G:tcp_local:30:N",
                          "R:tcp_local:ZZ0123.00:ZY0123.01:2:1:500:0", "W:3", "P:C:tcp_local:J:4",
                          "D:tcp_local:7:ZZ0123.00"}));
}

TEST_F(JbcRequests, BusyAnswersSendAgain) {
    // Y means busy for these two requests, while for others it gives ORVE__DONE. Two busy answers
    // and an r make three sends; the five for S use up the tries and end in ORVE__AGN.
    serve({{"r:", {"Y\n"}}, {"r:", {"Y\n"}}, {"r:", {"r\n"}},
           {"S:", {"Y\n"}}, {"S:", {"Y\n"}}, {"S:", {"Y\n"}}, {"S:", {"Y\n"}}, {"S:", {"Y\n"}}});
    EXPECT_EQ(FAT_RescheduleHost("tcp_local", 9, "mx1", 3, 77), ORVE__OK);
    EXPECT_EQ(FAT_SubmitMaster("tcp_local", 9, FAT_NORMAL, nullptr, 0), ORVE__AGN);
    const auto s = sent();
    // A null filter is sent as an empty field, not as the blank that stands for a null host.
    EXPECT_EQ(s, (std::vector<std::string>{"r:tcp_local:mx1:77", "r:tcp_local:mx1:77",
                                           "r:tcp_local:mx1:77", "S:tcp_local::N", "S:tcp_local::N",
                                           "S:tcp_local::N", "S:tcp_local::N", "S:tcp_local::N"}));
    EXPECT_TRUE(sleeps.empty()) << "sent again without a pause";
}

TEST_F(JbcRequests, StatisticsAndIsUp) {
    std::string reply = "T:";
    // Number i is i * 10, so a value found in the structure tells its place: 380 in starttime is
    // the 38th number and 350 in rebuild.good the 35th.
    for (int i = 1; i <= FAT_STATS_WORDS; ++i) reply += std::to_string(i * 10) + ":";
    serve({{"T:", {reply + "\n"}}, {"T:", {reply + "\n"}}, {"T:", {"T:5:6\n"}}});
    fat_stats_t st;
    // Fills the words with a value the reply does not hold, so that one left unwritten would show.
    memset(&st, 0xff, sizeof st);
    EXPECT_EQ(FAT_Statistics(&st), ORVE__OK);
    // Reads the structure as a plain array of 32-bit words. The reply fills it in order, so moving
    // or adding a field changes which number it gets.
    const auto *w = reinterpret_cast<const uint32_t *>(&st);
    for (int i = 0; i < FAT_STATS_WORDS; ++i) EXPECT_EQ(w[i], static_cast<uint32_t>((i + 1) * 10));
    EXPECT_EQ(st.starttime, 380u);
    EXPECT_EQ(st.rebuild.good, 350u);
    os_system_time up = 0;
    // Asks for the same statistics and hands back only the start time.
    EXPECT_EQ(FAT_IsUp(&up, 1), ORVE__OK);
    EXPECT_EQ(up, 380u);
    memset(&st, 0xff, sizeof st);
    // Two numbers are enough for success; they fill the first two words.
    EXPECT_EQ(FAT_Statistics(&st), ORVE__OK);
    EXPECT_EQ(st.selects, 5u);
    EXPECT_EQ(st.hellogetfirst.total, 6u);
    EXPECT_EQ(st.hellogetfirst.good, 0xffffffffu) << "missing numbers leave their words";
}

TEST_F(JbcRequests, IsUpWithThePeerDown) {
    // Binding with port 0 lets the system choose a free one, and getsockname reads it back. The
    // socket never listens and is closed, so connecting to that port is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd); // a free port with nobody listening
    config(ntohs(a.sin_port), "k");
    // The 77 shows that a failed call sets the time to 0 and does not leave it alone.
    os_system_time up = 77;
    EXPECT_EQ(FAT_IsUp(&up, 0), ORVE__NET);
    EXPECT_EQ(up, 0u);
    EXPECT_EQ(sleeps, (std::vector<int>{100, 200, 300, 400}));
}

// Collects what a listing callback receives. answer is called after the item is added, so
// stop_after = 1 returns 0 on the first item; the default -1 never equals a size and keeps the
// listing going.
struct seen {
    std::vector<std::string> items;
    int stop_after = -1;
    int answer() { return static_cast<int>(items.size()) == stop_after ? 0 : 1; }
};

// The third part is strlen of the name. It equals the length passed, as in "tcp_local/2/9", only
// if the name also ends in a NUL there.
int channel_cb(void *ctx, const char *name, int len, FAT_ChannelState_t state) {
    auto *s = static_cast<seen *>(ctx);
    s->items.push_back(std::string(name, len) + "/" + std::to_string(state) + "/" +
                       std::to_string(strlen(name)));
    return s->answer();
}

TEST_F(JbcRequests, ListChannelsCallbacksAndDrain) {
    // The bare C ends the listing. The callback is not called for it, so there are two items for
    // three lines.
    const std::vector<std::string> listing = {"C:tcp_local:A\r\n", "C:l:H\r\n", "C\r\n"};
    serve({{"C:", listing}, {"C:", listing}, {"Q:", {"Q\n"}}});
    seen all;
    EXPECT_EQ(FAT_ListChannels(&all, channel_cb), ORVE__OK);
    EXPECT_EQ(all.items, (std::vector<std::string>{"tcp_local/2/9", "l/0/1"}));
    seen first;
    first.stop_after = 1;
    EXPECT_EQ(FAT_ListChannels(&first, channel_cb), ORVE__OK);
    EXPECT_EQ(first.items.size(), 1u) << "after a 0 the lines are read, not passed on";
    // Had the second listing stopped at the 0, its remaining lines would be taken as the answer to
    // this request. The single login below shows that the connection was kept.
    EXPECT_EQ(FAT_Hold("x", 1), ORVE__OK) << "the listing was read to its end";
    int logins = 0;
    for (const auto &l : peer_->lines()) logins += l.login >= 0;
    EXPECT_EQ(logins, 1);
}

TEST_F(JbcRequests, ListingEndingEarlyClosesTheConnection) {
    // A Q line has no place in a channel listing, so the client cannot tell where the listing
    // ends.
    serve({{"C:", {"C:tcp_local:Q\r\n", "Q\n", "C\r\n"}}, {"Q:", {"Q\n"}}});
    seen s;
    EXPECT_EQ(FAT_ListChannels(&s, channel_cb), ORVE__NET);
    EXPECT_LT(jbc::Sock, 0);
    EXPECT_EQ(FAT_Hold("x", 1), ORVE__OK) << "the left-over Q line is not taken as the answer";
    int logins = 0;
    for (const auto &l : peer_->lines()) logins += l.login >= 0;
    // The second login belongs to FAT_Hold, which had to open a new connection.
    EXPECT_EQ(logins, 2);
}

// Copies the callback's texts into strings, so they can be checked after the listing is over.
struct message_row {
    std::string host, chan, file, full, owner;
    int chanlen, subdir, filelen, fulllen, rcpt, prio, size;
    FAT_QueueType_t qt;
    os_system_time t[4];
};

int message_cb(void *ctx, const char *host, const char *chan, int chanlen, int subdir,
               const char *filename, int filenamelen, const char *fullname, int fullnamelen,
               FAT_QueueType_t queuetype, int recipients, const char *owner, int priority,
               int bytecount, os_system_time creation, os_system_time last_try,
               os_system_time due_date, os_system_time expiry) {
    // The initializer follows the order of the members of message_row, not the order of the
    // parameters, so the two must be changed together.
    static_cast<std::vector<message_row> *>(ctx)->push_back(
        {host, std::string(chan, chanlen), filename, fullname, owner, chanlen, subdir,
         filenamelen, fullnamelen, recipients, priority, bytecount, queuetype,
         {creation, last_try, due_date, expiry}});
    return 1;
}

TEST_F(JbcRequests, ListMessagesGivesEighteenArguments) {
    // One rule per answered call: a full listing, an unknown channel, and a row that breaks off
    // after the subdirectory.
    serve({{"M:", {"M:mx1:7:ZZ0123.00:D:3:postmaster:2:1234:10:20:30:40\r\n", "M\r\n"}},
           {"M:", {"Z\r\n"}},
           {"M:", {"M:mx1:7\r\n"}}});
    std::vector<message_row> rows;
    EXPECT_EQ(FAT_ListMessages(&rows, "tcp_local", 9, message_cb), ORVE__OK);
    ASSERT_EQ(rows.size(), 1u);
    const auto &r = rows[0];
    EXPECT_EQ(r.host, "mx1");
    EXPECT_EQ(r.chan, "tcp_local");
    EXPECT_EQ(r.subdir, 7);
    EXPECT_EQ(r.file, "ZZ0123.00");
    EXPECT_EQ(r.filelen, 9);
    // The row names no channel; the path and the channel argument come from the one that was asked
    // for.
    EXPECT_EQ(r.full, FILE_PATH);
    EXPECT_EQ(r.fulllen, static_cast<int>(FILE_PATH.size()));
    EXPECT_EQ(r.qt, FAT_DELAY);
    EXPECT_EQ(r.rcpt, 3);
    EXPECT_EQ(r.owner, "postmaster");
    EXPECT_EQ(r.prio, 2);
    EXPECT_EQ(r.size, 1234);
    EXPECT_EQ(r.t[0], 10u);
    EXPECT_EQ(r.t[3], 40u);
    EXPECT_EQ(FAT_ListMessages(&rows, "tcp_local", 9, message_cb), ORVE__NOCHANNEL);
    EXPECT_EQ(FAT_ListMessages(&rows, "tcp_local", 9, message_cb), ORVE__NET);
    // A listing of messages needs a channel: null is refused, where other requests put in a
    // default.
    EXPECT_EQ(FAT_ListMessages(&rows, nullptr, 0, message_cb), ORVE__NO);
}

// The job callbacks below add to one list, so the order of the calls is checked along with their
// values.
struct jobs_seen {
    std::vector<std::string> items;
};
// Serves for both the channel and the host lines, so both appear with a T.
int job_text(void *c, const char *t, int n) {
    static_cast<jobs_seen *>(c)->items.push_back("T" + std::string(t, n));
    return 1;
}
int job_number(void *c, int n) {
    static_cast<jobs_seen *>(c)->items.push_back("J" + std::to_string(n));
    return 1;
}
// The text comes with its own length; the number before it stays a separate argument.
int job_message(void *c, int n, const char *t, int len) {
    static_cast<jobs_seen *>(c)->items.push_back("M" + std::to_string(n) + "=" + std::string(t, len));
    return 1;
}
int host_counts(void *c, const char *host, int a, int b) {
    static_cast<jobs_seen *>(c)->items.push_back(std::string(host) + "=" + std::to_string(a) +
                                                 "," + std::to_string(b));
    return 1;
}

TEST_F(JbcRequests, ListJobsAndPerHostCounts) {
    // C, J, H and M lines go to the four callbacks in that order. An M line is split at its first
    // colon after the number, so "text:with colon" arrives whole. "M:4" has no text and is a
    // fault.
    serve({{"J:", {"C:tcp_local\r\n", "J:17\r\n", "H:mx1\r\n", "M:4:text:with colon\r\n",
                   "M\r\n"}},
           {"J:", {"J:1\r\n", "X\r\n"}},
           {"J:", {"M:4\r\n", "J\r\n"}},
           {"N:", {"N:mx1:3:1\r\n", "N:mx2:0:9\r\n", "N\r\n"}},
           {"N:", {"N:mx1:3\r\n"}}});
    jobs_seen j;
    EXPECT_EQ(FAT_ListJobs(&j, job_text, job_number, job_text, job_message), ORVE__OK);
    EXPECT_EQ(j.items, (std::vector<std::string>{"Ttcp_local", "J17", "Tmx1", "M4=text:with colon"}));
    EXPECT_EQ(FAT_ListJobs(&j, job_text, job_number, job_text, job_message), ORVE__OK)
        << "any bare letter ends the listing";
    EXPECT_EQ(FAT_ListJobs(&j, job_text, job_number, job_text, job_message), ORVE__NET);
    jobs_seen h;
    EXPECT_EQ(FAT_NumOfMessagesPerHost(&h, "tcp_local", 9, host_counts), ORVE__OK);
    EXPECT_EQ(h.items, (std::vector<std::string>{"mx1=3,1", "mx2=0,9"}));
    // The row has one count where two are needed.
    EXPECT_EQ(FAT_NumOfMessagesPerHost(&h, "tcp_local", 9, host_counts), ORVE__NET);
    const auto s = sent();
    EXPECT_EQ(s[0], "J:");
    // Index 3 is the first N request, after exactly three for J, so the failed listing was not
    // sent again.
    EXPECT_EQ(s[3], "N:tcp_local");
}

TEST_F(JbcRequests, ReloadJobs) {
    // Only Y counts as success and leaves the connection open; another letter is a network fault
    // and closes it.
    serve({{"Y:", {"Y\r\n"}}, {"Y:", {"N\n"}}});
    EXPECT_EQ(FAT_Reload_Jobs(), ORVE__OK);
    EXPECT_GE(jbc::Sock, 0);
    EXPECT_EQ(FAT_Reload_Jobs(), ORVE__NET);
    EXPECT_LT(jbc::Sock, 0);
}

TEST_F(JbcRequests, ThreadsShareTheMainConnectionWhileOneWaits) {
    // The G answer is held until the peer gets "release". The F answer puts the host from the
    // request into the file name, so each thread can tell whether a reply is its own.
    peer_ = std::make_unique<jbc_peer>(
        dir_, "k",
        R"([{"match": "G:", "hold": true, "reply": "G:waited:1:N:1\n"},
            {"match": "F:", "reply": "F:1:{f2}.00:N:1:own:0:1:0:0:0:0\n"}])");
    ASSERT_TRUE(peer_->ok());
    config(peer_->port, "k");
    ASSERT_EQ(FAT_Init(), ORVE__OK);
    // 0 stands for "not returned yet"; atomic because the main thread reads it while the waiter
    // may write it.
    std::atomic<int> first_status{0};
    std::thread waiter([&] {
        FAT_QueueType_t qt = FAT_NORMAL;
        char host[40];
        int hl = 0, n = 0;
        first_status = FAT_GetFirst("tcp_local", 9, 60, nullptr, &qt, host, &hl, sizeof host, &n);
    });
    std::vector<std::thread> workers;
    // Each worker writes only to its own element and the vectors keep their size, so no lock is
    // needed.
    std::vector<std::string> got(8);
    std::vector<int> status(8, 0);
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&, i] {
            for (int k = 0; k < 5; ++k) {
                const std::string host = "host" + std::to_string(i) + "x" + std::to_string(k);
                FAT_QueueType_t qt = FAT_NORMAL;
                char fn[40] = "";
                int fl = 0;
                status[i] = FAT_GetWithHost("tcp_local", 9, host.c_str(), -1, nullptr, fn, &fl,
                                            sizeof fn, nullptr, nullptr, 0, &qt, nullptr, nullptr,
                                            nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
                // A wrong name is kept in got and ends the worker, so the failure message shows
                // whose reply arrived.
                if (status[i] != ORVE__OK || std::string(fn) != host + ".00") {
                    got[i] = fn;
                    return;
                }
            }
            got[i] = "all own";
        });
    // The workers finish their 40 requests while the G answer is still held. If the waiting call
    // kept the main connection's lock, these joins would hang.
    for (auto &w : workers) w.join();
    EXPECT_EQ(first_status.load(), 0) << "the GetFirst request is still waiting";
    // Must come before the join, since the waiter returns only once its answer is let go.
    peer_->command("release");
    waiter.join();
    EXPECT_EQ(first_status.load(), ORVE__OK);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(status[i], ORVE__OK) << i;
        EXPECT_EQ(got[i], "all own") << i;
    }
}

} // namespace
