// The server's SASL half over the real SASL library: the session's set-up, the AUTH lines of
// the EHLO list and the AUTH command with PLAIN, LOGIN, CRAM-MD5 and EXTERNAL against a sasldb
// made by saslpasswd2; on the wire through swaks.
#include "smtp_fixture.h"

#include "auth/digest.h"

#include "config/channel.h"
#include "config/master.h"
#include "log/logfile.h"
#include "smtp/server_frame.h"
#include "smtp/server_session.h"
#include "support/peer_process.h"
#include "support/sasl_workplace.h"
#include "support/smtp_listener.h"

#include <sasl/sasl.h>
#include <sasl/saslutil.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace smtp_test {
namespace {

using orve_test::scripted_transport;

// Base64 turns 3 bytes into 4 characters, and the buffer also needs room for a terminator. Up to
// 1533 raw bytes fit (511 groups, 2044 characters), far more than the credentials used here.
std::string b64(const std::string &raw) {
    char out[2048];
    unsigned n = 0;
    sasl_encode64(raw.data(), static_cast<unsigned>(raw.size()), out, sizeof out, &n);
    return std::string(out, n);
}
// Undecodable text gives "?", so a bad challenge shows up as a wrong value and not as an empty
// one.
std::string unb64(const std::string &text) {
    char out[2048];
    unsigned n = 0;
    if (sasl_decode64(text.data(), static_cast<unsigned>(text.size()), out, sizeof out, &n) != SASL_OK) return "?";
    return std::string(out, n);
}

// Gives each test a fresh sasldb with the user alice, password secret, and a tcp_local channel
// that offers SASL. Starting the SASL server is left to start(), because one test needs the
// library not to be started. run() plays a whole session from scripted packets, and replies() cuts
// what the server wrote into lines.
class AuthTest : public SmtpTest {
  protected:
    void SetUp() override {
        SmtpTest::SetUp();
        // A skip here leaves channel_ null, yet TearDown still runs; that is why it tests the
        // pointer before restoring.
        if (!orve_test::sasl_plugins_present()) GTEST_SKIP() << "the Debian SASL plug-ins are not installed";
        if (orve_test::find_program("saslpasswd2").empty()) GTEST_SKIP() << "no saslpasswd2 (sasl2-bin)";
        db_ = path("sasldb2");
        ASSERT_TRUE(orve_test::add_sasl_user(db_, "alice", "secret"));
        file("store.conf", orve_test::sasl_store_text(db_));
        // The store file names the database, so the user and the file have to exist before the
        // store is opened and before start().
        orve_test::open_sasl_store(path("store.conf"));
        channel_ = mm_lookup_channel(chan("tcp_local").c_str());
        ASSERT_NE(channel_, nullptr);
        // The pointer leads into the shared channel table. Tests change the entry in place, and
        // this copy is what puts it back.
        saved_ = *channel_;
        channel_->sasl = MM_SASL_SERVER_MAY;
        initstrings(&ctx_->smtp_banner_host, "mx.test");
    }
    void TearDown() override {
        if (channel_ != nullptr) *channel_ = saved_;
        // The hooks capture local variables of the test body by reference. Those are gone by now,
        // so the hook is dropped before the rest of the clean-up.
        io_.on_read = nullptr;
        wqx_free_configmsg();
        SmtpTest::TearDown();
    }
    void start() { ASSERT_EQ(orve_test::start_sasl_server(), SASL_OK); }

    // Queues the packets and runs one session to its end, so state that is emptied at session end
    // has to be sampled through on_read. The channel is passed by address, which lets the session
    // replace it. An empty transport string means the session gets no connection addresses.
    int32_t run(const std::vector<std::string> &packets, bool batch = false, const std::string &transport = "") {
        io_.add_all(packets);
        vstring t = vs(transport), a{};
        return smtpc_enqueue(&ctx_, io_.scontext(), &channel_, batch, true, true, false, name_check,
                             scripted_transport::read, scripted_transport::write, &t, &a);
    }
    // Replaces the look-up of the peer's name with a fixed answer, which keeps the sessions
    // independent of the resolver.
    static int32_t name_check(void *, const vstring *, vstring *result, mm_channel *) {
        initstrings(result, "localhost [127.0.0.1]");
        return 9;
    }
    // Each line is one element, so a multi-line EHLO reply gives several and back() is the last
    // line of the last reply. The first element is the greeting.
    std::vector<std::string> replies() const {
        std::vector<std::string> out;
        std::istringstream in(io_.written());
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            out.push_back(l);
        }
        return out;
    }
    // The prefix has no blank after AUTH, so it finds the standard list and the older "250-AUTH="
    // form alike.
    std::vector<std::string> auth_lines() const {
        std::vector<std::string> out;
        for (const auto &l : replies())
            if (l.rfind("250-AUTH", 0) == 0) out.push_back(l);
        return out;
    }

    std::string db_;
    mm_channel *channel_ = nullptr;
    mm_channel saved_{};
};

// The length is given because a plain C string would end at the first NUL: 1 + 5 + 1 + 6 = 13
// bytes. The leading NUL means an empty authorization identity, so alice acts as herself.
const std::string PLAIN_ALICE = b64(std::string("\0alice\0secret", 13));

TEST_F(AuthTest, EhloListsTheMechanismsBeforeEtrn) {
    start();
    run({"EHLO c\r\n"}, false, "TCP|127.0.0.1|25|127.0.0.1|4000");
    const auto r = replies();
    // The blank after AUTH matters: it picks the mechanism list and passes over the
    // "250-AUTH=LOGIN" line.
    const auto auth = std::find_if(r.begin(), r.end(), [](const std::string &l) { return l.rfind("250-AUTH ", 0) == 0; });
    ASSERT_NE(auth, r.end()) << io_.written();
    for (const char *m : {" PLAIN", " LOGIN", " CRAM-MD5"}) EXPECT_NE(auth->find(m), std::string::npos) << *auth;
    EXPECT_EQ(auth->find("EXTERNAL"), std::string::npos) << "no external identity without TLS";
    ASSERT_NE(auth + 2, r.end());
    EXPECT_EQ(*(auth + 1), "250-AUTH=LOGIN");
    EXPECT_EQ(*(auth + 2), "250-ETRN");
    EXPECT_EQ(r.back(), "250 SIZE 0");
    // The two writes are the greeting and the complete EHLO reply.
    EXPECT_EQ(io_.writes.size(), 2u) << "the EHLO reply leaves in one write";
    EXPECT_EQ(ctx_->smtp_sasl_server_context, nullptr) << "disposed at session end";
}

TEST_F(AuthTest, NoAuthLinesWithoutMaysaslserver) {
    start();
    // With no SASL flag on the channel, the correct password must not help: the lines vanish from
    // the list and the command itself is refused. The refusal still counts as a bad
    // authentication.
    channel_->sasl = 0;
    run({"EHLO c\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n"});
    EXPECT_TRUE(auth_lines().empty());
    EXPECT_EQ(replies().back(), "533 5.7.1 AUTH command is not enabled.");
    EXPECT_EQ(ctx_->smtp_session_bad_auth, 1);
}

TEST_F(AuthTest, PlainLoginAndCramMd5Exchanges) {
    start();
    struct row {
        const char *name;
        std::vector<std::string> packets;
        std::vector<std::string> tail; // the last replies
    };
    // Each row lists only the final replies, so the EHLO lines need not be spelled out. The
    // mechanism name comes back as the client typed it, hence "plain" in lower case. PLAIN has no
    // challenge, so a missing initial response is asked for with an empty "334 ". LOGIN asks for
    // user and password in turn; a user name sent with the command skips the first question.
    const std::vector<row> rows = {
        {"plain with response", {"EHLO c\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n"},
         {"235 2.7.0 PLAIN authentication successful."}},
        // "=" is an empty response, not a missing one: PLAIN refuses it.
        {"plain with =", {"EHLO c\r\n", "AUTH plain =\r\n"},
         {"501 5.5.0 Invalid input (SASL(-5): bad protocol / cancel: Can only find author (no password))."}},
        {"plain without response", {"EHLO c\r\n", "AUTH plain\r\n", PLAIN_ALICE + "\r\n"},
         {"334 ", "235 2.7.0 plain authentication successful."}},
        {"login", {"EHLO c\r\n", "AUTH LOGIN\r\n", b64("alice") + "\r\n", b64("secret") + "\r\n"},
         {"334 " + b64("Username:"), "334 " + b64("Password:"), "235 2.7.0 LOGIN authentication successful."}},
        {"login with user", {"EHLO c\r\n", "AUTH LOGIN " + b64("alice") + "\r\n", b64("secret") + "\r\n"},
         {"334 " + b64("Password:"), "235 2.7.0 LOGIN authentication successful."}},
        {"cancel", {"EHLO c\r\n", "AUTH LOGIN\r\n", "*\r\n"},
         {"334 " + b64("Username:"), "501 5.7.0 AUTH operation aborted by client."}},
        {"bad initial base64", {"EHLO c\r\n", "AUTH PLAIN %%%\r\n"}, {"501 5.7.0 Cannot decode BASE64."}},
        {"bad exchange base64", {"EHLO c\r\n", "AUTH LOGIN\r\n", "!!\r\n"},
         {"334 " + b64("Username:"), "501 5.7.0 Cannot decode BASE64"}},
        {"unknown mechanism", {"EHLO c\r\n", "AUTH X-NONE\r\n"},
         {"504 5.5.4 Unrecognized authentication type (SASL(-4): no mechanism available: Couldn't find mech "
          "X-NONE)."}},
        {"second auth", {"EHLO c\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n"},
         {"235 2.7.0 PLAIN authentication successful.", "503 5.7.0 AUTH command already issued."}},
        {"before any greeting", {"AUTH PLAIN " + PLAIN_ALICE + "\r\n"}, {"235 2.7.0 PLAIN authentication successful."}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears both the script and the transcript, so replies() sees this row alone. The context
        // is kept, which also shows that a login doesn't carry over: rows after "second auth" can
        // authenticate again.
        io_ = {};
        run(r.packets);
        const auto got = replies();
        // Without this check the iterator arithmetic below would step in front of the first reply
        // when the session ends early.
        ASSERT_GE(got.size(), r.tail.size());
        EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(r.tail.size()), got.end()), r.tail);
    }
}

TEST_F(AuthTest, CramMd5AgainstTheSasldb) {
    start();
    // The client side of CRAM-MD5 is the library's own HMAC over the challenge.
    io_.add("EHLO c\r\nAUTH CRAM-MD5\r\n");
    std::string answer;
    // The challenge differs per session and exists only once the server has written it, so the
    // answer can't be queued beforehand. The hook computes it when the server comes back to read.
    io_.on_read = [&] {
        const std::string w = io_.written();
        const size_t p = w.rfind("334 ");
        // Reads before the challenge are passed over, and a non-empty answer marks the work as
        // done, so the response is queued once.
        if (p == std::string::npos || !answer.empty()) return;
        // Cuts out the text between "334 " and the CR. With the match at 100 and the CR at 140,
        // that is 36 characters from position 104.
        const std::string challenge = unb64(w.substr(p + 4, w.find('\r', p) - p - 4));
        // HMAC pads the key with zeros to the 64-byte block of MD5. The six bytes of the password
        // are set and the other 58 stay zero; a key longer than 64 bytes would have to be hashed
        // first.
        unsigned char key[64] = {};
        std::memcpy(key, "secret", 6);
        unsigned char ipad[64], opad[64];
        for (int i = 0; i < 64; ++i) {
            // The first key byte 's' is 0x73, giving 0x45 in the inner pad and 0x2f in the outer.
            // From the seventh byte on the pads are plain 0x36 and 0x5c.
            ipad[i] = key[i] ^ 0x36;
            opad[i] = key[i] ^ 0x5c;
        }
        md_type md;
        vstring inner{}, outer{};
        md_init(&md, md5);
        vstring vi, vc;
        initstring(&vi, reinterpret_cast<char *>(ipad), 64);
        initstring(&vc, challenge.data(), static_cast<int32_t>(challenge.size()));
        md_vstring(&md, &vi, false);
        md_vstring(&md, &vc, false);
        // The outer hash runs over the 16 digest bytes themselves, so the inner result must be
        // raw; hashing its hex form would give another value.
        md_encode(&md, MD_ENCODING_RAW, false, &inner);
        md_init(&md, md5);
        vstring vo;
        initstring(&vo, reinterpret_cast<char *>(opad), 64);
        md_vstring(&md, &vo, false);
        md_vstring(&md, &inner, false);
        md_encode(&md, MD_ENCODING_HEX, false, &outer);
        std::string hex = text(outer);
        // CRAM-MD5 sends the digest as lower-case hex, and the comparison is made on that text, so
        // the case must not depend on md_encode.
        std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
        answer = "alice " + hex;
        io_.add(b64(answer) + "\r\n");
    };
    // No packets are passed because EHLO and AUTH were queued above as one packet, and the hook
    // supplies the rest.
    run({});
    EXPECT_EQ(replies().back(), "235 2.7.0 CRAM-MD5 authentication successful.") << io_.written();
}

TEST_F(AuthTest, RefusalsAndTheBadAuthenticationLimit) {
    start();
    // Three attempts follow. The first wrong password and the undecodable one get ordinary
    // replies, and the second wrong password brings the disconnect. RSET is never answered, so the
    // limit reply stays last.
    channel_->disconnectbadauthlimit = 2;
    // One NUL, five letters, one NUL, five letters: 12 bytes, again given explicitly because of
    // the NULs.
    const std::string bad = b64(std::string("\0alice\0wrong", 12));
    EXPECT_EQ(run({"EHLO c\r\n", "AUTH PLAIN " + bad + "\r\n", "AUTH PLAIN %%%\r\n", "AUTH PLAIN " + bad + "\r\n",
                   "RSET\r\n"}),
              SMTP_DISCONNECT_LIMIT);
    const auto r = replies();
    // The sizes are unsigned, so with fewer than three replies the subtractions below would wrap
    // around.
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[r.size() - 3].rfind("535 5.7.8 Bad username or password", 0), 0u) << r[r.size() - 3];
    EXPECT_EQ(r[r.size() - 3].back(), '.');
    EXPECT_EQ(r[r.size() - 2], "501 5.7.0 Cannot decode BASE64.");
    EXPECT_NE(r.back().find(" (bad authentication limit reached; disconnecting)"), std::string::npos) << r.back();
    // The stored reason is the full reply line with its limit note, not just the note.
    EXPECT_EQ(text(ctx_->smtp_disconnect_reason), r.back());
    // The password never reaches a reply.
    EXPECT_EQ(io_.written().find("wrong"), std::string::npos);
}

TEST_F(AuthTest, TlsRequiredBeforeAuth) {
    start();
    channel_->tls = 8; // musttlsserver
    // The credentials are the right ones, so the refusal can only come from the TLS requirement.
    run({"EHLO c\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n"});
    EXPECT_EQ(replies().back(), "530 5.7.0 No STARTTLS command has been given.");
}

TEST_F(AuthTest, MailPropertyBecomesTheForcedSender) {
    start();
    if (orve_test::find_program("db5.3_load").empty()) GTEST_SKIP() << "no db5.3_load";
    ASSERT_TRUE(orve_test::add_sasl_property(db_, "alice", "mail", "alice@mail.example"));
    std::string forced;
    // The forced sender is emptied at session end, so it is sampled at each read. NOOP gives the
    // server a reason to read again after the successful AUTH, and the last sample is kept.
    io_.on_read = [&] { forced = text(ctx_->smtp_mmc_context->mm_forced_sender); };
    run({"EHLO c\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n", "NOOP\r\n"});
    EXPECT_EQ(replies().back().rfind("235 ", 0), std::string::npos) << "NOOP answers last";
    EXPECT_EQ(forced, "alice@mail.example");
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_forced_sender), "") << "emptied at session end";
}

TEST_F(AuthTest, ExternalWithTheTlsClientUser) {
    start();
    // What STARTTLS leaves behind: TLS running and the user its client certificate maps to.
    bool set = false;
    // The first read comes before EHLO is handled, so the mechanism list is built with TLS and the
    // external user in place. The flag keeps later reads from setting the values again.
    io_.on_read = [&] {
        if (set) return;
        set = true;
        ctx_->smtp_tls_done = 1;
        ctx_->smtp_tls_bit_strength = 256;
        initstrings(&ctx_->smtp_external_user, "alice@example.test");
    };
    // The "=" is an empty response: the client asks for no other identity, and the one from the
    // certificate is used.
    run({"EHLO c\r\n", "AUTH EXTERNAL =\r\n"});
    const auto lines = auth_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("EXTERNAL"), std::string::npos) << lines[0];
    EXPECT_EQ(replies().back(), "235 2.7.0 EXTERNAL authentication successful.");
}

TEST_F(AuthTest, SaslSwitchChannelAfterSuccess) {
    start();
    mm_channel *target = mm_lookup_channel(chan("tcp_blank").c_str());
    ASSERT_NE(target, nullptr);
    // Copies 32 bytes whatever the length of the name, so it relies on chan() padding short names
    // such as this nine-letter one.
    std::memcpy(channel_->saslchannel, chan("tcp_blank").c_str(), 32);
    run({"EHLO c\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n", "EHLO again\r\n"});
    const auto r = replies();
    // A second full greeting list shows that EHLO after the login is processed again and not
    // refused as a repeat. The A in ESMTPA stands for an authenticated session.
    EXPECT_EQ(std::count(r.begin(), r.end(), "250-mx.test"), 2);
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_protocol), "ESMTPA") << "the new EHLO is taken in full";
}

TEST_F(AuthTest, PortAccessAdditionOncePerSession) {
    file("mappings", "PORT_ACCESS\n"
                     "  TCP|*|*|127.0.0.1|*  note|rs|realm.x|EXTRA$<$Y\n");
    *channel_ = saved_;
    // The mapping file is read at initialization, so the library has to be shut down and set up
    // again. The session context goes first, and the changed channel entry was restored before its
    // table is given up.
    smtpc_end(&ctx_);
    mm_end(MM_QUIET_END);
    ASSERT_LT(mm_init() & 0xff, 128);
    smtpc_init(&ctx_, chan("tcp_local").c_str(), 0);
    initstrings(&ctx_->smtp_banner_host, "mx.test");
    // The table has been rebuilt, so the old pointer no longer counts. The entry is looked up
    // again and a new copy saved, which is the one TearDown writes back.
    channel_ = mm_lookup_channel(chan("tcp_local").c_str());
    saved_ = *channel_;
    channel_->sasl = MM_SASL_SERVER_MAY;
    start();
    ctx_->smtp_log_connection |= 16;
    std::vector<std::string> seen;
    // Samples the application info at each read: element 0 before the first EHLO, 1 after it, and
    // 2 after the second. A set-up that ran twice would show in element 2.
    io_.on_read = [&] { seen.push_back(text(ctx_->smtp_applicationinfo)); };
    run({"EHLO c\r\n", "EHLO d\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n"}, false,
        "TCP|127.0.0.1|25|127.0.0.1|4000");
    ASSERT_GE(seen.size(), 3u);
    // The leading message element is skipped ("<"): ruleset rs, realm realm.x, addition EXTRA.
    EXPECT_EQ(seen[1], "SMTP/EXTRA");
    EXPECT_EQ(seen[2], "SMTP/EXTRA") << "the set-up runs once per session";
    EXPECT_EQ(replies().back().rfind("535 5.7.8 ", 0), 0u) << "alice lives in example.test, not realm.x";
}

// With every debug and trace switch on, PLAIN, LOGIN and CRAM-MD5 sessions leave neither the
// password nor its encodings in the trace, the socket dumps, or any file the sessions wrote
// (the sasldb, which holds the password by its nature, and the store are the test's own).
TEST_F(AuthTest, TracesAndSocketDumpsShowNoAuthenticationData) {
    start();
    if (orve_test::find_program("swaks").empty()) GTEST_SKIP() << "no swaks";
    capture_trace();
    channel_->slave_debug = 1;
    channel_->master_debug = 1;
    // This is a copy, not a reference, so the old switch values survive the changes below and can
    // be put back.
    const auto saved_env = os_environment;
    os_environment.debug_tcp = 1;
    os_environment.trace_level = 2;
    os_environment.debug = 1;
    os_environment.debug_flush = 1;
    // Taken before the first session, so that the file search at the end can tell what the
    // sessions wrote from what was there earlier.
    const auto started = std::filesystem::file_time_type::clock::now();
    smtp_set_clock(nullptr, 1);
    {
        // The inner block ends the listener before the switches are restored and the trace is
        // examined.
        orve_test::smtp_listener l(ctx_, &channel_);
        for (const char *mech : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
            std::string out;
            EXPECT_EQ(orve_test::run_command({"swaks", "--server", "127.0.0.1:" + std::to_string(l.port()),
                                              "--quit-after", "AUTH", "--auth", mech, "--auth-user", "alice",
                                              "--auth-password", "secret", "--timeout", "10"},
                                             &out),
                      0)
                << out;
            EXPECT_NE(out.find("235 "), std::string::npos) << mech << ": " << out;
        }
        l.stop();
    }
    os_environment.debug_tcp = saved_env.debug_tcp;
    os_environment.trace_level = saved_env.trace_level;
    os_environment.debug = saved_env.debug;
    os_environment.debug_flush = saved_env.debug_flush;
    const std::string t = trace_text();
    // The masked lines must be present. Without these checks an empty trace would pass the search
    // for secrets below.
    EXPECT_NE(t.find("AUTH PLAIN ********"), std::string::npos) << t;
    EXPECT_NE(t.find("smtp_wqx_read: ["), std::string::npos) << "the socket reads were dumped";
    EXPECT_NE(t.find("Sending    : \"334 ********"), std::string::npos) << t;
    // Covers the whole PLAIN response, both LOGIN answers in their encoded form, and the bare
    // password.
    const std::vector<std::string> secrets = {PLAIN_ALICE, b64("secret"), b64("alice"), std::string("secret")};
    for (const std::string &secret : secrets) EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in\n" << t;
    EXPECT_EQ(secrets_in_files(path(""), started, secrets, {"sasldb2", "store.conf"}), "");
}

TEST_F(AuthTest, PythonSmtplibLogsIn) {
    start();
    if (orve_test::find_program("python3").empty()) GTEST_SKIP() << "no python3";
    smtp_set_clock(nullptr, 1);
    orve_test::smtp_listener l(ctx_, &channel_);
    // smtplib folds the AUTH=LOGIN line into the list (LOGIN twice) and picks CRAM-MD5 first.
    file("login.py", "import smtplib, sys\n"
                     "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
                     "s.ehlo('c.example')\n"
                     "print(sorted(s.esmtp_features['auth'].split()))\n"
                     "code, text = s.login('alice', 'secret')\n"
                     "print(code, text.decode())\n"
                     "s.quit()\n"
                     "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
                     "try:\n"
                     "    s.login('alice', 'wrong')\n"
                     "except smtplib.SMTPAuthenticationError as e:\n"
                     "    print(e.smtp_code, e.smtp_error.decode()[:30])\n"
                     "s.quit()\n");
    std::string out;
    ASSERT_EQ(orve_test::run_command({"python3", path("login.py"), std::to_string(l.port())}, &out), 0) << out;
    // The script prints 30 characters of the error text, which is exactly "5.7.8 Bad username or
    // password" (6 + 24), so whatever detail follows doesn't matter. smtplib delivers the code 535
    // separately.
    EXPECT_EQ(out, "['CRAM-MD5', 'LOGIN', 'LOGIN', 'PLAIN']\n"
                   "235 2.7.0 CRAM-MD5 authentication successful.\n"
                   "535 5.7.8 Bad username or password\n")
        << out;
    l.stop();
}

TEST_F(AuthTest, ConnectionRecordOfEachAuth) {
    start();
    // Points both logs into the test's own directory, where the loop below collects them by
    // extension and no other log is touched.
    tailor({"ORVE_PRIMARY_LOG=" + path("mail.log"), "ORVE_PRIMARY_CONNECTION_LOG=" + path("conn.log")});
    ctx_->smtp_log_connection = 128;
    run({"EHLO c\r\n", "AUTH PLAIN " + b64(std::string("\0alice\0wrong", 12)) + "\r\n",
         "AUTH PLAIN " + PLAIN_ALICE + "\r\n"},
        false, "TCP|127.0.0.1|25|127.0.0.1|4000");
    // The log is closed before it is read, so that the records are in the files.
    log_close_log();
    std::string all;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
        if (e.path().extension() == ".log") all += orve_test::read_file(e.path().string());
    std::vector<std::string> records;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);)
        if (l.find(" U ") != std::string::npos) records.push_back(l);
    ASSERT_EQ(records.size(), 2u) << all;
    // The record holds more than the client learns: the true cause, "Bad password", stands next to
    // the neutral reply that was sent.
    EXPECT_NE(records[0].find("Bad password"), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("535 5.7.8 Bad username or password"), std::string::npos) << records[0];
    EXPECT_NE(records[1].find("alice"), std::string::npos) << records[1];
    EXPECT_NE(records[1].find("235 2.7.0 PLAIN authentication successful."), std::string::npos) << records[1];
    EXPECT_EQ(all.find(PLAIN_ALICE), std::string::npos) << "no response in the log";
}

// Checks the plain mapping from result code to texts, so it needs neither the fixture nor the SASL
// plug-ins.
TEST(AuthOutcome, ReplyTable) {
    struct row {
        int32_t result;
        const char *reason, *reply;
    };
    // The reason is for the log, the reply for the client. Codes -13, -15 and -20 have different
    // reasons but share one reply, so a client can't tell an unknown user from a wrong password.
    // Replies without a final period are completed later: on the wire -4 gets the library's detail
    // in parentheses and then the period. Codes without a row of their own, here -6 and 1, fall to
    // the 500 text with the number.
    const std::vector<row> rows = {
        {0, "", "235 2.7.0 Plain authentication successful."},
        {-100, "Client aborted AUTH operation", "501 5.7.0 AUTH operation aborted by client."},
        {-4, "Unrecognized authentication type Plain", "504 5.5.4 Unrecognized authentication type"},
        {-5, "Invalid input", "501 5.5.0 Invalid input"},
        {-8, "Try again later", "454 4.7.0 Try again later"},
        {-13, "Bad password", "535 5.7.8 Bad username or password"},
        {-14, "Authorization failure", "535 5.7.8 Authorization failure"},
        {-15, "Authentication mechanism is too weak", "535 5.7.8 Bad username or password"},
        {-16, "Encryption needed for mechanism Plain", "523 5.7.10 Encryption needed to use mechanism"},
        {-17, "Transition password needed", "422 4.7.12 Try changing your password"},
        {-18, "Password expired; has to be reset", "524 5.7.11 Password expired, has to be reset"},
        {-19, "Account disabled", "525 5.7.13 Account disabled"},
        {-20, "No such user", "535 5.7.8 Bad username or password"},
        {-24, "Authentication server unavailable", "454 4.7.0 Authentication server unavailable"},
        {-6, "500 5.7.0 Unknown AUTH error -6", "500 5.7.0 Unknown AUTH error -6"},
        {1, "500 5.7.0 Unknown AUTH error 1", "500 5.7.0 Unknown AUTH error 1"},
    };
    for (const auto &r : rows) {
        const auto o = smtp_server::auth_outcome_of(r.result, "Plain");
        EXPECT_EQ(o.reason, r.reason) << r.result;
        EXPECT_EQ(o.reply, r.reply) << r.result;
    }
}

TEST_F(AuthTest, UserSubmitChannelWinsOverTheSaslSwitchChannel) {
    start();
    if (orve_test::find_program("db5.3_load").empty()) GTEST_SKIP() << "no db5.3_load";
    ASSERT_TRUE(orve_test::add_sasl_property(db_, "alice", "mailSMTPSubmitChannel", "tcp_blank"));
    // Both sources name a channel, and they differ, so the trace shows which one was chosen.
    std::memcpy(channel_->saslchannel, chan("tcp_wrap").c_str(), 32);
    capture_trace();
    channel_->slave_debug = 1;
    run({"EHLO c\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n"});
    EXPECT_EQ(replies().back(), "235 2.7.0 PLAIN authentication successful.");
    // The replies are the same for either channel, so the choice can be checked only in the trace.
    const std::string t = trace_text();
    EXPECT_NE(t.find("Attempting channel switch to: tcp_blank\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Channel switch successful\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("Attempting channel switch to: tcp_wrap"), std::string::npos) << t;
}

TEST_F(AuthTest, ManySessionsDisposeTheirConnections) {
    start();
    for (int i = 0; i < 1000; ++i) {
        // Starts each round with an empty transcript; otherwise the written text of a thousand
        // sessions would pile up.
        io_ = {};
        // The three commands arrive in one packet, so the session also has to take pipelined input
        // in order. QUIT makes it end with SMTP_OK.
        ASSERT_EQ(run({"EHLO c\r\nAUTH PLAIN " + PLAIN_ALICE + "\r\nQUIT\r\n"}, false,
                      "TCP|127.0.0.1|25|127.0.0.1|4000"),
                  SMTP_OK);
        ASSERT_EQ(ctx_->smtp_sasl_server_context, nullptr);
    }
}

// Without a started SASL library the set-up fails: refused on a channel that requires SASL,
// ignored on one that only offers it.
TEST_F(AuthTest, FailedSetUpOnAMustsaslserverChannel) {
    // A started library stays started for the whole process, so this test can only run where no
    // earlier one has called start().
    if (qova_sasl_server_started()) GTEST_SKIP() << "SASL was started earlier in this process (ctest runs tests alone)";
    channel_->sasl = MM_SASL_SERVER_MAY | MM_SASL_SERVER_MUST;
    run({"EHLO c\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n", "HELO c\r\n"});
    const auto r = replies();
    // The four lines are the greeting and one answer each for EHLO, AUTH and HELO. The AUTH answer
    // differs from the other two only by its final period.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1], "421 4.3.0 SASL initialization failed; server unavailable");
    EXPECT_EQ(r[2], "421 4.3.0 SASL initialization failed; server unavailable.");
    EXPECT_EQ(r[3], r[1]) << "a failed set-up is tried again, never let through";
    io_ = {};
    EXPECT_EQ(run({"EHLO c\r\n"}, true), 210) << "batch mode ends the session";
    io_ = {};
    // With SASL merely offered, EHLO goes through without AUTH lines. AUTH then fails with -7,
    // which has no reply text of its own and so gets the general 500 one.
    channel_->sasl = MM_SASL_SERVER_MAY;
    run({"EHLO c\r\n", "AUTH PLAIN " + PLAIN_ALICE + "\r\n"});
    EXPECT_TRUE(auth_lines().empty());
    EXPECT_EQ(replies().back(), "500 5.7.0 Unknown AUTH error -7.");
}

TEST_F(AuthTest, SwaksAuthenticates) {
    start();
    if (orve_test::find_program("swaks").empty()) GTEST_SKIP() << "no swaks";
    smtp_set_clock(nullptr, 1);
    orve_test::smtp_listener l(ctx_, &channel_);
    ASSERT_GT(l.port(), 0);
    for (const char *mech : {"PLAIN", "LOGIN", "CRAM-MD5"}) {
        SCOPED_TRACE(mech);
        std::string out;
        // Each mechanism uses a connection of its own against the same listener, over a real
        // socket. Swaks quits after AUTH, so no mail is sent.
        EXPECT_EQ(orve_test::run_command({"swaks", "--server", "127.0.0.1:" + std::to_string(l.port()), "--quit-after",
                                          "AUTH", "--auth", mech, "--auth-user", "alice", "--auth-password",
                                          "secret", "--timeout", "10"},
                                         &out),
                  0)
            << out;
        // Swaks marks lines from the server with "<-", so the match proves that the success text
        // was received and not merely printed by the client.
        EXPECT_NE(out.find(std::string("<-  235 2.7.0 ") + mech + " authentication successful."), std::string::npos)
            << out;
    }
    // The listener works on the fixture's context and channel, so it is stopped before TearDown
    // takes them back.
    l.stop();
}

} // namespace
} // namespace smtp_test
