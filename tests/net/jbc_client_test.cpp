// The job-controller client against its Python test double: configuration, the login and its
// digest (Python's hmac checks it; RFC 2202 and OpenSSL's HMAC are the digest oracles), the
// conversation's retries and reconnection, the reply reader, and a child after fork.
#include "net/jbc_support.h"

#include "net/jbc_internal.h"

#include <orve/qova_err.h>

#include <openssl/hmac.h>

#include <regex>

namespace {

using jbc_test::jbc_peer;
using jbc_test::JbcTest;
using jbc_test::sleeps;

// Writes the high half of each byte first, so 0x92 becomes "92". The unsigned type keeps the
// shifted value within 0 to 15, a valid index into digits.
std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// digest_precalc stores the key for the digest_parts call that follows, so the two must run in
// this order, and a later precalc replaces the key. The data goes in as a single part.
std::string digest_of(const std::string &key, const std::string &data) {
    jbc::digest_precalc(reinterpret_cast<const unsigned char *>(key.data()),
                        static_cast<int>(key.size()));
    const char *parts[1] = {data.data()};
    const int lens[1] = {static_cast<int>(data.size())};
    unsigned char out[jbc::DIGEST_BYTES];
    jbc::digest_parts(parts, lens, 1, out);
    return hex(out, sizeof out);
}

TEST(JbcDigest, Rfc2202Vectors) {
    // The 80-byte key is longer than MD5's 64-byte block, so HMAC must hash it first; the shorter
    // keys are padded instead. The last row, with nothing in key or data, is not one of the RFC's.
    struct {
        std::string key, data, want;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"", "", "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const auto &c : cases) EXPECT_EQ(digest_of(c.key, c.data), c.want) << c.data;
}

TEST(JbcDigest, LoginChecksumOverLetterPidAndChannel) {
    const std::string secret = "tr0ub4dor";
    jbc::digest_precalc(reinterpret_cast<const unsigned char *>(secret.data()),
                        static_cast<int>(secret.size()));
    // The letter is part of the digested text, so the two kinds of login give different digests
    // for the same pid and channel.
    for (char letter : {'h', 'H'}) {
        char digest[jbc::DIGEST_HEX];
        // The length -1 has the pid measured as a C string, while the channel's 9 is given
        // outright.
        jbc::checksum(letter, "4711", -1, "tcp_local", 9, digest);
        // The fields are digested without the colons that part them on the wire: "h4711tcp_local"
        // for the small letter.
        const std::string msg = std::string(1, letter) + "4711tcp_local";
        unsigned char want[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), want, &n);
        EXPECT_EQ(std::string(digest), hex(want, n)) << letter;
        // The digest is read as a C string, so this also shows that checksum ended it after 32
        // digits.
        EXPECT_EQ(strlen(digest), 32u);
    }
}

TEST_F(JbcTest, DefaultsAndInterfaceAddresses) {
    struct {
        const char *value, *want;
    } cases[] = {{nullptr, "127.0.0.1"},         {"ALL", "127.0.0.1"},
                 {"localhost", "127.0.0.1"},     {"Any", "127.0.0.1"},
                 {"10.1.2.3", "10.1.2.3"},       {"mx.example.com", "127.0.0.1"},
                 {"1234567890123456", "127.0.0.1"}, {"10.1.2.3x", "127.0.0.1"}};
    for (const auto &c : cases) {
        // Drops the previous case's configuration; otherwise FAT_Init would keep it and the new
        // file would go unread.
        FAT_WellDone();
        std::string text = "other_key=1\n";
        if (c.value != nullptr) text += std::string("interface_address=") + c.value + "\n";
        orve_test::write_file(path("job_controller.cnf"), text);
        ASSERT_EQ(FAT_Init(), ORVE__OK);
        // Selector 1 writes the address as text and selector 0 writes the port as an int, so the
        // buffer must match the selector.
        char addr[16] = "";
        int port = 0;
        EXPECT_EQ(FAT_GetFatInfo(1, addr), ORVE__OK);
        EXPECT_STREQ(addr, c.want) << (c.value ? c.value : "(absent)");
        EXPECT_EQ(FAT_GetFatInfo(0, &port), ORVE__OK);
        EXPECT_EQ(port, JBC_DEFAULT_PORT);
        EXPECT_EQ(jbc::Timeout, JBC_DEFAULT_TIMEOUT);
    }
    // An unknown selector and a null output are both refused with ORVE__NO.
    EXPECT_EQ(FAT_GetFatInfo(2, &jbc::Port), ORVE__NO);
    EXPECT_EQ(FAT_GetFatInfo(1, nullptr), ORVE__NO);
}

TEST_F(JbcTest, NoFileIsFioAndRequestFailsAfterFiveTries) {
    EXPECT_EQ(FAT_Init(), ORVE__FIO);
    EXPECT_EQ(FAT_Hold("tcp_local", 9), ORVE__NET);
    // Five tries have four pauses between them, each 100 longer than the last; none follows the
    // final try.
    EXPECT_EQ(sleeps, (std::vector<int>{100, 200, 300, 400}));
    EXPECT_LE(jbc::Port, 0) << "the client stays unconfigured";
}

TEST_F(JbcTest, LoginLinesCarryPidChannelAndDigest) {
    // The secret holds a colon and a blank, so the configuration reader must take the value whole
    // for the digests to agree.
    jbc_peer peer(dir_, "s3cret:with colon",
                  R"([{"match": "Q:", "reply": "Q\n"}, {"match": "G:", "reply": "G:mx1:3:N:2\n"}])");
    ASSERT_TRUE(peer.ok());
    config(peer.port, "s3cret:with colon");
    EXPECT_EQ(FAT_Hold("tcp_local", 9), ORVE__OK);
    FAT_QueueType_t qt = FAT_NORMAL;
    int nmsg = -1;
    // Outputs passed as null are skipped. The 3 is the second field of "G:mx1:3:N:2".
    EXPECT_EQ(FAT_GetFirst("tcp_local", 9, 10, nullptr, &qt, nullptr, nullptr, 0, &nmsg),
              ORVE__OK);
    EXPECT_EQ(nmsg, 3);
    const auto lines = peer.lines();
    // The first two lines belong to the main connection, its login and the Q request. FAT_GetFirst
    // then opens its own connection, whose login starts with a capital H.
    ASSERT_GE(lines.size(), 3u);
    const std::string pid = std::to_string(getpid());
    EXPECT_TRUE(std::regex_match(lines[0].line, std::regex("h:" + pid + ":tcp_local:[0-9a-f]{32}")))
        << lines[0].line;
    EXPECT_EQ(lines[0].login, 1) << "the peer's hmac agrees";
    EXPECT_EQ(lines[1].line, "Q:tcp_local");
    EXPECT_TRUE(std::regex_match(lines[2].line, std::regex("H:" + pid + ":tcp_local:[0-9a-f]{32}")))
        << lines[2].line;
    EXPECT_EQ(lines[2].login, 1);
}

TEST_F(JbcTest, EmptySecretStillLogsIn) {
    jbc_peer peer(dir_, "", R"([{"match": "Q:", "reply": "Q\n"}])");
    ASSERT_TRUE(peer.ok());
    config(peer.port, "");
    EXPECT_EQ(FAT_Hold("tcp_local", 9), ORVE__OK);
    // The assertion guards the index below, which would be out of range had the peer seen no line.
    ASSERT_FALSE(peer.lines().empty());
    EXPECT_EQ(peer.lines()[0].login, 1);
}

TEST_F(JbcTest, LoginReplies) {
    // The first character of the reply decides the status and the text after it is ignored. A line
    // with nothing before its end counts as a network fault, with or without the CR.
    struct {
        const char *reply;
        int want;
    } cases[] = {{"h any text at all\r\n", ORVE__OK},
                 {"Z\n", ORVE__NOCHANNEL},
                 {"N no\n", ORVE__NO},
                 {"\n", ORVE__NET},
                 {"\r\n", ORVE__NET}};
    for (const auto &c : cases) {
        std::string reply = c.reply;
        std::string esc;
        // The reply goes inside a JSON string, where line ends must be written as escapes.
        for (char ch : reply) esc += ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : std::string(1, ch);
        jbc_peer peer(dir_, "k", R"([{"login": true, "reply": ")" + esc + R"("}])");
        ASSERT_TRUE(peer.ok());
        // Closes the last case's connection and forgets its port, since each case starts a new
        // peer.
        FAT_WellDone();
        config(peer.port, "k");
        ASSERT_EQ(FAT_Init(), ORVE__OK);
        // hello and close_main work on the shared Sock, and calling them directly leaves the
        // locking to the test.
        pthread_mutex_lock(&jbc::Serialize);
        EXPECT_EQ(jbc::hello("tcp_local", 9), c.want) << esc;
        EXPECT_EQ(jbc::Sock >= 0, c.want == ORVE__OK) << "an open socket is a logged-in one";
        jbc::close_main();
        pthread_mutex_unlock(&jbc::Serialize);
    }
}

TEST_F(JbcTest, RestartedPeerReconnectsOnSecondTry) {
    jbc_peer peer(dir_, "k", R"([{"match": "Q:", "reply": "Q\n"}])");
    ASSERT_TRUE(peer.ok());
    config(peer.port, "k");
    ASSERT_EQ(FAT_Hold("tcp_local", 9), ORVE__OK);
    // The restart leaves the client with a dead connection. The next request fails on it, pauses
    // once for 100, then logs in again and succeeds, which makes two logins in all.
    peer.command("restart");
    EXPECT_EQ(FAT_Hold("tcp_local", 9), ORVE__OK);
    EXPECT_EQ(sleeps, std::vector<int>{100});
    int logins = 0;
    for (const auto &l : peer.lines()) logins += l.login == 1;
    EXPECT_EQ(logins, 2);
}

TEST_F(JbcTest, SplitReplyIsAssembledAndLaterBytesWait) {
    // The split sizes add up to 6, less than the 8 bytes of "n:12:34" and its LF, so the reader
    // must join several pieces. The rule serves one request, so the second call can only be
    // answered by the line left over.
    jbc_peer peer(dir_, "k",
                  R"([{"match": "n:", "times": 1, "reply": "n:12:34\nn:5:6\n", "split": [1, 3, 2]}])");
    ASSERT_TRUE(peer.ok());
    config(peer.port, "k");
    int m = 0, d = 0;
    EXPECT_EQ(FAT_NumOfMessages(&m, &d), ORVE__OK);
    EXPECT_EQ(m, 12);
    EXPECT_EQ(d, 34);
    EXPECT_EQ(FAT_NumOfMessages(&m, &d), ORVE__OK) << "the second line waited on the socket";
    EXPECT_EQ(m, 5);
    EXPECT_EQ(d, 6);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(JbcTest, OverlongReplyFailsEveryTry) {
    // 600 characters without a line end are more than the reader accepts. It drops the connection
    // each time, which gives five sends with four pauses between them.
    const std::string longer(600, 'n');
    jbc_peer peer(dir_, "k", R"([{"match": "n:", "reply": ")" + longer + R"(\n"}])");
    ASSERT_TRUE(peer.ok());
    config(peer.port, "k");
    int m = -1, d = -1;
    EXPECT_EQ(FAT_NumOfMessages(&m, &d), ORVE__NET);
    EXPECT_EQ(sleeps.size(), 4u);
    EXPECT_EQ(peer.requests().size(), 5u) << "each try reconnected and sent again";
    // A failed call leaves its outputs as they were.
    EXPECT_EQ(m, -1);
}

TEST_F(JbcTest, WellDoneRereadsTheConfiguration) {
    const std::string rules = R"([{"match": "Q:", "reply": "Q\n"}])";
    const std::string first_dir = path("first"), second_dir = path("second");
    mkdir(first_dir.c_str(), 0700);
    mkdir(second_dir.c_str(), 0700);
    jbc_peer first(first_dir, "k", rules);
    ASSERT_TRUE(first.ok());
    config(first.port, "k");
    ASSERT_EQ(FAT_Hold("a", 1), ORVE__OK);
    // Both peers share the secret and the rules, so only the port in the configuration decides
    // which one is asked.
    jbc_peer second(second_dir, "k", rules);
    ASSERT_TRUE(second.ok());
    config(second.port, "k");
    // Closes the connections but keeps the port already read, so "b" still goes to the first peer
    // although the file names the second.
    FAT_Done();
    ASSERT_EQ(FAT_Hold("b", 1), ORVE__OK);
    EXPECT_TRUE(second.requests().empty()) << "FAT_Done keeps the configuration";
    // Drops the configuration as well, so the next request reads the file again and "c" reaches
    // the second peer.
    FAT_WellDone();
    ASSERT_EQ(FAT_Hold("c", 1), ORVE__OK);
    EXPECT_EQ(second.requests(), std::vector<std::string>{"Q:c"});
}

TEST_F(JbcTest, DoneClosesTheGetFirstConnectionAlone) {
    jbc_peer peer(dir_, "k", R"([{"match": "G:", "reply": "G:mx1:3:N:2\n"}])");
    ASSERT_TRUE(peer.ok());
    config(peer.port, "k");
    FAT_QueueType_t qt = FAT_NORMAL;
    int n = 0;
    ASSERT_EQ(FAT_GetFirst("tcp_local", 9, 5, nullptr, &qt, nullptr, nullptr, 0, &n), ORVE__OK);
    // FAT_GetFirst uses Gf_Sock and never opened the main connection, so FAT_Done has only this
    // one to close.
    EXPECT_LT(jbc::Sock, 0);
    EXPECT_GE(jbc::Gf_Sock, 0);
    FAT_Done();
    EXPECT_LT(jbc::Gf_Sock, 0);
}

TEST_F(JbcTest, ChildAfterForkLogsInWithItsOwnPid) {
    jbc_peer peer(dir_, "k", R"([{"match": "Q:", "reply": "Q\n"}])");
    ASSERT_TRUE(peer.ok());
    config(peer.port, "k");
    ASSERT_EQ(FAT_Hold("parent", 6), ORVE__OK);
    // The child inherits the parent's open socket. It must log in afresh rather than write on that
    // socket, or its lines would mix with the parent's.
    const int rc = orve_test::run_in_child([] { return FAT_Hold("child", 5) == ORVE__OK ? 0 : 1; });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(FAT_Hold("parent", 6), ORVE__OK) << "the parent's connection was left alone";
    const auto lines = peer.lines();
    std::vector<std::string> logins;
    // login is negative on lines that are not logins. Cutting at the last colon removes the
    // digest, which changes with the pid.
    for (const auto &l : lines)
        if (l.login >= 0) logins.push_back(l.line.substr(0, l.line.rfind(':')));
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0], "h:" + std::to_string(getpid()) + ":parent");
    EXPECT_NE(logins[1], "h:" + std::to_string(getpid()) + ":child");
    EXPECT_TRUE(std::regex_match(logins[1], std::regex("h:[0-9]+:child")));
    // The child's request came on its own connection; the parent's later one on the first.
    EXPECT_NE(lines[2].conn, lines[1].conn);
    EXPECT_EQ(lines.back().conn, lines[1].conn);
}

TEST_F(JbcTest, KillSendsXAndCloses) {
    jbc_peer peer(dir_, "k", "[]");
    ASSERT_TRUE(peer.ok());
    config(peer.port, "k");
    // The peer has no rules, so success does not depend on an answer scripted here.
    EXPECT_EQ(FAT_Kill(), ORVE__OK);
    EXPECT_LT(jbc::Sock, 0);
    // Only "X:" is listed, so requests leaves out the login that went before it.
    EXPECT_EQ(peer.requests_after(1), std::vector<std::string>{"X:"});
}

} // namespace
