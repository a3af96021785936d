// The informational, proxy, queue-starting and operator commands of the server engine over
// the scripted transport: VRFY, EXPN, NOOP, TICK, XPEHLO, ETRN, TURN, XGEN, XSTA, XCIR, VERB.
#include "server_fixture.h"

#include "alias/alias.h"
#include "log/circuit.h"
#include "log/logentry.h"
#include "log/logfile.h"
#include "log/sections.h"
#include "net/jbc.h"
#include "net/jbc_internal.h"
#include "rewrite/urlseams.h"
#include "smtp/server_frame.h"

#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/shm.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace smtp_test {
namespace {

// The alias seam's double: "list" expands to a, b and c; "err<n>" answers -n.
int32_t alias_double(mm_context *, vstring *mbox, void *pcontext1, mm_expansion_callback process) {
    const std::string name = text(*mbox);
    // "err13" gives atoi("13") and so returns -13. The tests use this to walk through the failure
    // codes.
    if (name.rfind("err", 0) == 0) return -std::atoi(name.c_str() + 3);
    if (name != "list") return 0;
    int32_t n = 0;
    for (const char *member : {"a@x.test", "b@x.test", "c@x.test"}) {
        vstring v = vs(member);
        // The callback may be null; the member is then still counted. The vstring lives for one
        // pass of the loop, so the callback gets a pointer that holds during the call.
        if (process != nullptr) process(pcontext1, &v);
        ++n;
    }
    return n;
}

// Base of the scripted tests. session() feeds command lines and returns the replies, so a test can
// compare them by index.
class CommandsTest : public TransactionTest {
  protected:
    void SetUp() override {
        TransactionTest::SetUp();
        tailor_logs({});
    }
    // The configuration started again with a mapping file (the fixture's records follow).
    void reinit_with_mappings(const std::string &mappings) {
        // The mapping file has to exist before mm_init reads the configuration. The fixture's
        // changes to the channel and the master table are undone first, while the old tables are
        // still there.
        file("mappings", mappings);
        *channel_ = saved_channel_;
        *mm_master_table = saved_master_;
        smtpc_end(&ctx_);
        mm_end(MM_QUIET_END);
        // The low byte of the status is below 128 on success. ASSERT leaves only this helper, so
        // the calling test would go on after a failure.
        ASSERT_LT(mm_init() & 0xff, 128) << text(mm_global_reply.rp_line);
        smtpc_init(&ctx_, chan("tcp_local").c_str(), 0);
        initstrings(&ctx_->smtp_banner_host, "mx.test");
        // The tables were built anew, so the channel is looked up again instead of using the old
        // pointer. The saved copies are renewed too, because they are what a later restore writes
        // back. A test has to set its own channel and context options after this call, not before.
        channel_ = mm_lookup_channel(chan("tcp_local").c_str());
        ASSERT_NE(channel_, nullptr);
        saved_channel_ = *channel_;
        saved_master_ = *mm_master_table;
    }
    // The tailor file with the message and connection logs in the test's directory.
    void tailor_logs(std::vector<std::string> extra) {
        // Takes its list by value: the caller's lines come first, then the two log lines.
        extra.push_back("ORVE_PRIMARY_LOG=" + path("mail.log"));
        extra.push_back("ORVE_PRIMARY_CONNECTION_LOG=" + path("conn.log"));
        tailor(extra);
    }
    void TearDown() override {
        // Puts the normal expansion back in place of alias_double before the base fixture is taken
        // down.
        mm_alias_register_expansion();
        TransactionTest::TearDown();
    }
    void use_alias_double() {
        // Value-initialised, so the routines that the double does not replace are null.
        url_routines r{};
        r.expand_alias = alias_double;
        url_set_routines(&r);
    }
    // Replies of one session on the command lines given (the greeting left out), the
    // session's result in *result.
    std::vector<std::string> session(const std::vector<std::string> &lines, int32_t *result = nullptr,
                                     bool batch = false) {
        std::vector<std::string> packets;
        // Each entry becomes one packet and gets its CRLF here. An entry that carries a whole
        // message therefore ends in a bare ".", which this CRLF turns into the end-of-data line.
        for (const auto &l : lines) packets.push_back(l + "\r\n");
        const int32_t r = run(packets, batch);
        if (result != nullptr) *result = r;
        return replies();
    }
};

// Calls the parser directly, without a session. It returns the refusal as reply text, or an empty
// string when the argument is acceptable, and then the address to look up is in the last
// parameter.
TEST_F(CommandsTest, VrfyArgumentRefusals) {
    struct row {
        const char *line, *reply;
    } rows[] = {
        {"VRFY .joe", "501 5.1.3 Leading dot in VRFY"},
        {"VRFY jo..e", "501 5.1.3 Doubled dot in VRFY"},
        {"VRFY joe.", "501 5.1.3 Trailing dot in VRFY"},
        {"VRFY jo(e", "501 5.1.3 Unquoted special character \"(\" in VRFY"},
        {"VRFY \"joe", "501 5.1.3 Open literal/quote in VRFY"},
        {"VRFY joe\\", "501 5.1.3 Open literal/quote in VRFY"},
        {"VRFY", "501 5.1.3 No parameter found in VRFY"},
        {"VRFY <", "501 5.1.3 No parameter found in VRFY"},
        {"EXPN jo..e", "501 5.1.3 Doubled dot in EXPN"},
    };
    for (const auto &r : rows) {
        std::string lookup;
        // The first four characters are the command word, which the reply repeats: the EXPN row
        // ends "in EXPN". This also works for the bare "VRFY", which is exactly four long.
        const std::string word = std::string(r.line).substr(0, 4);
        EXPECT_EQ(smtp_server::verify_argument(r.line, word, lookup), r.reply) << r.line;
    }
    struct ok {
        const char *line, *lookup;
    } oks[] = {
        {"VRFY <joe>", "joe"},
        {"VRFY j\\.oe", "j.oe"},
        {"VRFY \"jo e\"", "\"jo e\""},
        {"VRFY <\"a b\"@x.test>", "\"a b\"@x.test"},
        {"VRFY \"joe@x.test\"", "joe@x.test"},
    };
    for (const auto &o : oks) {
        std::string lookup;
        EXPECT_EQ(smtp_server::verify_argument(o.line, "VRFY", lookup), "") << o.line;
        EXPECT_EQ(lookup, o.lookup) << o.line;
    }
}

TEST_F(CommandsTest, VrfySystemUserHiddenAndUnknown) {
    auto r = session({"VRFY root", "QUIT"});
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0], "250 2.5.0 Local user <root@mx.test>");
    // Hiding changes both the code and the wording: 250 "Local user" becomes 252 "Possible local
    // address", so the client no longer gets a confirmation.
    ctx_->smtp_hide_verify = 1;
    r = session({"VRFY root", "QUIT"});
    EXPECT_EQ(r[0], "252 2.5.0 Possible local address <root@mx.test>");
    ctx_->smtp_hide_verify = 0;
    // VRFY works through a scratch message. Logging is switched on so that a record written for it
    // would show up in mail.log.
    channel_->logging = 1;
    r = session({"VRFY nosuch-user-x", "QUIT"});
    EXPECT_EQ(r[0], "550 5.1.1 String does not match anything.");
    EXPECT_TRUE(files().empty()) << "the scratch message left a file";
    // The log is closed before it is read, so a pending record could not be missed.
    log_close_log();
    EXPECT_EQ(orve_test::read_file(path("mail.log")), "") << "the scratch message left a log record";
    channel_->logging = 0;

    // With a limit of -1 the first bad recipient already ends the session. The 450 line takes the
    // place of the 550, the NOOP after it gets no answer, and the same text is kept as the
    // disconnect reason.
    channel_->disconnectrejectlimit = -1;
    int32_t result = 0;
    r = session({"VRFY nosuch-user-x", "NOOP"}, &result);
    EXPECT_EQ(result, SMTP_DISCONNECT_LIMIT);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], "450 4.7.0 Session bad recipient limit reached; disconnecting");
    EXPECT_EQ(text(ctx_->smtp_disconnect_reason), r[0]);
}

// The same limit of -1 that ends an interactive session at its first unknown user has no effect in
// batch mode: the rejection count stays at 0 and the session runs to SMTP_OK.
TEST_F(CommandsTest, BatchInputAnswersNothingAndCountsNothing) {
    channel_->disconnectrejectlimit = -1;
    int32_t result = 0;
    auto r = session({"VRFY nosuch-user-x", "EXPN list", "NOOP", "TICK abc"}, &result, true);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(result, SMTP_OK);
    EXPECT_EQ(ctx_->smtp_session_rejection_count, 0);
}

TEST_F(CommandsTest, ExpnListsMembersInReverseAndMapsFailures) {
    use_alias_double();
    // Without this the command is refused before the expansion is asked, as the end of the test
    // shows.
    ctx_->smtp_disable_expand = 0;
    auto r = session({"EXPN list", "QUIT"});
    ASSERT_GE(r.size(), 3u);
    // alias_double hands over a, b and c, and the reply lists them from the last to the first.
    // Lines with "250-" announce another line; the one with a blank after the code closes the
    // reply.
    EXPECT_EQ(r[0], "250-2.5.0 <c@x.test>");
    EXPECT_EQ(r[1], "250-2.5.0 <b@x.test>");
    EXPECT_EQ(r[2], "250 2.5.0 <a@x.test>");
    // The number after "err" is the negated return code of the expansion. Several codes share a
    // reply: 4 and 13 both read as no match, 6 and 7 both as a size limit.
    struct row {
        const char *arg, *reply;
    } rows[] = {{"err1", "450 4.2.4 List locked and inaccessible."},
                {"err2", "550 5.7.2 Access to list denied."},
                {"err3", "550 5.7.2 Moderated list, access denied."},
                {"err4", "550 5.1.1 String does not match anything."},
                {"err6", "552 5.2.3 Local size limit exceeded."},
                {"err7", "552 5.2.3 Local size limit exceeded."},
                {"err13", "550 5.1.1 String does not match anything."}};
    for (const auto &row : rows) {
        r = session({std::string("EXPN ") + row.arg, "QUIT"});
        EXPECT_EQ(r[0], row.reply) << row.arg;
    }
    ctx_->smtp_disable_expand = 1;
    r = session({"EXPN list", "QUIT"});
    EXPECT_EQ(r[0], "550 5.7.2 EXPN command has been disabled.");
    EXPECT_TRUE(files().empty());
}

TEST_F(CommandsTest, VrfyOfAnAliasAndItsLimits) {
    use_alias_double();
    // The expansion code -13 is a 550 for EXPN but a 252 for VRFY, which leaves the address open
    // as a possible remote one.
    auto r = session({"VRFY list", "VRFY err13", "QUIT"});
    EXPECT_EQ(r[0], "251 2.5.0 Local alias matched by <list@mx.test>");
    EXPECT_EQ(r[1], "252 2.5.0 Possible remote address not checked.");
    // The recipient limit also counts verifications: with a limit of 1 the first VRFY is answered
    // and the second gets 452.
    ctx_->smtp_integer_option_value_table[ALLOW_RECIPIENTS_PER_TRANSACTION] = 1;
    r = session({"VRFY list", "VRFY list", "QUIT"});
    EXPECT_EQ(r[1], "452 4.5.3 Verification blocked; too many operations performed.");
}

// VRFY and EXPN between MAIL and RCPT must not disturb the open transaction. The replies run HELO
// 0, MAIL 1, VRFY 2, EXPN 3, RCPT 4, DATA 5 and the message text 6, and a single file remains.
TEST_F(CommandsTest, VrfyInsideATransactionLeavesItOpen) {
    auto r = session({"HELO client.example", "MAIL FROM:<joe@local.example>", "VRFY root", "EXPN root",
                      "RCPT TO:<a@x.test>", "DATA", "Subject: kept\r\n\r\nbody\r\n.", "QUIT"});
    ASSERT_GE(r.size(), 7u);
    EXPECT_EQ(r[2], "250 2.5.0 Local user <root@mx.test>");
    EXPECT_EQ(r[6], "250 2.5.0 Ok.") << ::testing::PrintToString(r);
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(CommandsTest, ExpnWantsAuthOnAMustsaslserverChannel) {
    // Expansion is enabled so that the refusal comes from the missing AUTH and not from the
    // disabled command.
    ctx_->smtp_disable_expand = 0;
    channel_->sasl = MM_SASL_SERVER_MUST;
    auto r = session({"EXPN list", "QUIT"});
    EXPECT_EQ(r[0], "530 5.7.0 No AUTH command has been given.");
}

TEST_F(CommandsTest, NoopAndTick) {
    // NOOP works before HELO and TICK does not. Reply 2 belongs to HELO, which is why the checks
    // skip it. Blanks around the ticket are dropped, but the command word must be followed by one.
    auto r = session({"NOOP", "TICK abc", "HELO client.test", "TICK", "TICK  abc  ", "TICKabc", "NOOP", "QUIT"});
    ASSERT_GE(r.size(), 7u);
    EXPECT_EQ(r[0], "250 2.0.0 OK.");
    EXPECT_EQ(r[1], "503 5.5.0 No HELO/EHLO command has been given.");
    EXPECT_EQ(r[3], "501 5.5.4 No argument in TICK command.");
    EXPECT_EQ(r[4], "250 2.5.0 abc is the ticket.");
    EXPECT_EQ(r[5], "501 5.5.4 No space after TICK in command.");
    EXPECT_EQ(r[6], "250 2.0.0 OK.");
}

// HMAC-MD5 by OpenSSL, independent of the library's digest layer.
std::string sign(const std::string &key, const std::string &line) {
    // The signed text starts after the first blank and runs to the end of the line, trailing
    // blanks included. For "XPEHLO a b" that is "a b".
    const size_t first = line.find(' ');
    const std::string text = line.substr(first + 1);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
         text.size(), out, &len);
    std::string hex;
    // Two hexadecimal digits and the terminating NUL. An MD5 result of 16 bytes becomes 32 digits.
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", out[i]);
        hex += b;
    }
    // One more blank goes in front of the signature. A line that already ends in a blank therefore
    // carries an empty element there.
    return line + " " + hex;
}

std::string upper(std::string s) {
    // toupper is undefined for negative values, so a char goes through unsigned char first.
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(CommandsTest, ProxyEhloSignature) {
    const std::string body = "XPEHLO x client.test host.client.test TCP|192.0.2.1|25|192.0.2.7|4711 "
                             "AES256-GCM-SHA384 256 user+40x.test ";
    auto r = session({sign("secret", body), "QUIT"});
    EXPECT_EQ(r[0], "503 5.5.0 Proxy support is not enabled.");

    // Setting the password is what enables XPEHLO; the same line was refused with 503 just before.
    initstrings(&ctx_->smtp_proxy_password, "secret");
    const std::string good = sign("secret", body);
    r = session({good, "QUIT"});
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], "250-mx.test");
    // The cipher element makes the protocol ESMTPPS; the test without one expects ESMTPP.
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_protocol), "ESMTPPS");
    EXPECT_EQ(ctx_->smtp_tls_bit_strength, 256u);
    EXPECT_EQ(text(ctx_->smtp_external_user), "user@x.test");

    // Upper-case hexadecimal passes; a changed character of the text or the signature fails.
    const size_t cut = good.rfind(' ');
    r = session({good.substr(0, cut + 1) + upper(good.substr(cut + 1)), "RSET", "EHLO other.test", "QUIT"});
    EXPECT_EQ(r[0], "250-mx.test");
    // A later EHLO answers with the list and keeps the client data of the proxy.
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_protocol), "ESMTPPS");
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_system).rfind("client.test", 0), 0u)
        << text(ctx_->smtp_mmc_context->mm_source_system);
    std::string changed = good;
    // "XPEHLO x " takes nine characters, so index 10 is the "l" of client.test and becomes "c".
    // The conditional makes sure that the new character differs from the old one, whatever stands
    // there.
    changed[10] = changed[10] == 'c' ? 'd' : 'c';
    r = session({changed, "QUIT"});
    EXPECT_EQ(r[0], "535 5.7.8 SMTP proxy authentication check failed.");
    changed = good;
    // Alters the last digit of the signature: "0" becomes "1" and any other digit becomes "0".
    changed.back() = changed.back() == '0' ? '1' : '0';
    r = session({changed, "QUIT"});
    EXPECT_EQ(r[0], "535 5.7.8 SMTP proxy authentication check failed.");

    // The port checks of EHLO come first.
    channel_->ehlo = -2;
    r = session({good, "QUIT"});
    EXPECT_EQ(r[0], "502 5.5.0 EHLO/XPEHLO command has been disabled.");
    // Set back first, since the disabled EHLO would otherwise answer with 502 before the LMTP
    // check was reached.
    channel_->ehlo = 0;
    channel_->smtp = 5;
    r = session({good, "QUIT"});
    EXPECT_EQ(r[0], "503 5.5.0 EHLO/XPEHLO illegal on LMTP port.");
}

TEST_F(CommandsTest, ProxyEhloWithoutTlsRefusesStarttlsAndNumericIdent) {
    initstrings(&ctx_->smtp_proxy_password, "secret");
    channel_->ident = identtcpnumeric;
    // STARTTLS is offered on this channel over a real socket, but the proxy reported none.
    channel_->tls |= MM_TLS_SERVER_MAY;
    int sv[2];
    // STARTTLS needs a real descriptor, which the scripted transport lacks. The pair supplies one,
    // while the commands still come from the script.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ctx_->smtp_sd = sv[0];
    const int32_t tls_context = ctx_->smtp_tls_context;
    ctx_->smtp_tls_context = 0;
    // The blanks after the transport text leave cipher, bits and user empty, which tells the
    // server that the client came without TLS.
    const std::string line = sign("secret", "XPEHLO x client.test host.client.test TCP|192.0.2.1|25|192.0.2.7|4711   ");
    auto r = session({line, "STARTTLS", "QUIT"});
    bool starttls = false;
    // Looks at every reply line, as the place of an extension in the EHLO list is not fixed.
    for (const auto &l : r) starttls |= l == "250-STARTTLS";
    EXPECT_FALSE(starttls);
    EXPECT_NE(std::find(r.begin(), r.end(), "503 5.7.0 TLS has been disabled."), r.end()) << ::testing::PrintToString(r);
    // The context lets go of the descriptor before the pair is closed, so it is not left holding a
    // closed number.
    ctx_->smtp_sd = -1;
    ctx_->smtp_tls_context = tls_context;
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(text(ctx_->smtp_mmc_context->mm_source_protocol), "ESMTPP");
    // Under identtcpnumeric the source shows the address of the client that the proxy reported, in
    // brackets.
    EXPECT_NE(text(ctx_->smtp_mmc_context->mm_source_system).find("[192.0.2.7]"), std::string::npos);
}

TEST_F(CommandsTest, ProxyTraceMasksTheComputedSignature) {
    initstrings(&ctx_->smtp_proxy_password, "secret");
    capture_trace();
    channel_->slave_debug = 1;
    // The valid signature is worked out here only to search the trace for it; the line that is
    // sent carries 32 zeros instead.
    const std::string good = sign("secret", "XPEHLO x client.test host.client.test TCP|192.0.2.1|25|192.0.2.7|4711   ");
    const std::string signature = good.substr(good.rfind(' ') + 1);
    std::string forged = good.substr(0, good.rfind(' ') + 1) + std::string(32, '0');
    auto r = session({forged, "QUIT"});
    EXPECT_EQ(r[0], "535 5.7.8 SMTP proxy authentication check failed.");
    const std::string t = trace_text();
    // The trace shows what the peer sent but masks what the server computed. Anyone reading the
    // trace could otherwise use the computed value to sign that same line.
    EXPECT_NE(t.find("Proxy authentication hash check, computed = ********, actual = " + std::string(32, '0')),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find(signature), std::string::npos) << "the valid signature reached the trace:\n" << t;
}

TEST_F(CommandsTest, ProxyElementsSplitAtSingleBlanks) {
    // Each blank separates, so two in a row give an empty element: "A  B C" splits into A, an
    // empty string, B and C. The later elements keep their positions that way.
    const auto e = smtp_server::proxy_elements("A  B C");
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[1], "");
    // The command word and the last element, the signature, are cut off. With nothing between them
    // the signed text is empty.
    EXPECT_EQ(smtp_server::proxy_signed_text("XPEHLO a b sig"), "a b");
    EXPECT_EQ(smtp_server::proxy_signed_text("XPEHLO sig"), "");
    // Letter case does not matter, but the length does: a matching beginning is not enough.
    EXPECT_TRUE(smtp_server::proxy_signature_matches("abcd", "ABCD"));
    EXPECT_FALSE(smtp_server::proxy_signature_matches("abcd", "abce"));
    EXPECT_FALSE(smtp_server::proxy_signature_matches("abcd", "abc"));
}

// A UDP socket standing in for the job controller's wake-up port.
struct jbc_socket {
    int fd = -1;
    int port = 0;
    jbc_socket() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays zero, so the system picks a free one and getsockname reads it back. Tests
        // put that number into the tailor file.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~jbc_socket() { close(fd); }
    // The datagrams that arrived (waiting up to 200 ms for each further one).
    std::vector<std::string> datagrams() const {
        std::vector<std::string> out;
        char buf[2048];
        pollfd p{fd, POLLIN, 0};
        // poll waits up to 200 ms before each read, and a quiet interval ends the loop, so a call
        // with nothing pending takes that long. UDP keeps datagrams apart, so one recv is one
        // entry; anything beyond the buffer would be cut.
        for (ssize_t n; poll(&p, 1, 200) > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }
};

TEST_F(CommandsTest, EtrnChecksInOrder) {
    // The ETRN without a name does not count towards the session limit: the second line is still
    // handled, and the third is the one refused for the limit.
    auto r = session({"ETRN", "ETRN #tcp_local", "ETRN #tcp_local", "QUIT"});
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], "550 5.5.4 System name parameter is missing.");
    // The outcome depends on whether a job controller can be reached from here, so both a 45x and
    // a 250 are accepted.
    EXPECT_TRUE(r[1].rfind("45", 0) == 0 || r[1].rfind("250", 0) == 0) << r[1];
    EXPECT_EQ(r[2], "550 5.7.1 ETRN session limit reached.");

    channel_->etrn = mm_disable_etrn;
    r = session({"ETRN #tcp_local", "QUIT"});
    EXPECT_EQ(r[0], "503 5.5.1 ETRN has been disabled.");
    // ETRN is still disabled at this point, yet the submission port's refusal is the one given, so
    // that check comes earlier.
    channel_->opertype = 1;
    r = session({"ETRN #tcp_local", "QUIT"});
    EXPECT_EQ(r[0], "503 5.5.1 ETRN not allowed on submisssion port.");
    // Runs of blanks shrink to one and blanks at the end go.
    EXPECT_EQ(smtp_server::etrn_argument("ETRN   a    b  "), "a b");
}

TEST_F(CommandsTest, EtrnWakesTheJobController) {
    // Opened first, because the tailor line needs its port number.
    jbc_socket jbc;
    tailor_logs({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(jbc.port)});
    jbc::wake_forget(); // the wake-up address is kept for the process: take this one
    channel_->etrn = mm_allow_etrn;
    // The channel name is matched without regard to case and is reported in lower case.
    auto r = session({"ETRN #TCP_LOCAL", "QUIT"});
    EXPECT_EQ(r[0], "250 2.0.0 Delivery started on channel tcp_local.");
    EXPECT_EQ(jbc.datagrams().size(), 1u);
    channel_->etrn = mm_silent_etrn;
    r = session({"ETRN #tcp_local", "QUIT"});
    EXPECT_EQ(r[0], "250 2.0.0 Delivery started on channel.");
    // An unknown channel gets a temporary code, 459, instead of a permanent refusal.
    r = session({"ETRN #no_such_channel", "QUIT"});
    EXPECT_EQ(r[0], "459 4.5.2 Cannot resolve name to SMTP channel.");
    jbc::wake_forget();
}

TEST_F(CommandsTest, EtrnAccessMapping) {
    // One row for each kind of answer. $N refuses with the row's text, where "$ " is a quoted
    // blank, and $F without text gives the standard denial. $S answers 250 but starts nothing. $D
    // replaces the channel and the filter with the two parts around the bar.
    reinit_with_mappings("ETRN_ACCESS\n"
                         "  *|*|*|*|@refused.test  Go$ away$N\n"
                         "  *|*|*|*|@plain.test    $F\n"
                         "  *|*|*|*|@quiet.test    $S\n"
                         "  *|*|*|*|@moved.test    tcp_blank|@*other.test$D\n");
    jbc_socket jbc;
    tailor_logs({"ORVE_JBC_SERVICE=127.0.0.1:" + std::to_string(jbc.port)});
    jbc::wake_forget();
    // Looked up after the restart, because that built the channel table anew.
    mm_channel *blank = mm_lookup_channel(chan("tcp_blank").c_str());
    ASSERT_NE(blank, nullptr);
    // This entry belongs to the shared table. The copies kept in reinit_with_mappings cover
    // tcp_local only, so the test puts this channel back itself.
    const mm_channel saved_blank = *blank;
    blank->etrn = mm_allow_etrn;
    // Four ETRN commands go through one session, more than the limit seen in EtrnChecksInOrder
    // allows.
    ctx_->smtp_integer_option_value_table[ALLOW_ETRNS_PER_SESSION] = 10;
    auto r = session({"ETRN @refused.test", "ETRN @plain.test", "ETRN @quiet.test", "ETRN @moved.test", "QUIT"});
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], "459 4.5.0 Go away");
    EXPECT_EQ(r[1], "459 4.5.0 Cannot start delivery on channel - access denied");
    EXPECT_EQ(r[2], "250 2.0.0 Delivery started");
    EXPECT_EQ(r[3], "250 2.0.0 Delivery started on channel tcp_blank.");
    // Only the D answer started anything: on the mapped channel with the mapped filter.
    const auto d = jbc.datagrams();
    // One datagram for four commands: the refused ones and the quiet one woke nobody.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(d[0].find(chan("tcp_blank")), std::string::npos);
    EXPECT_NE(d[0].find("@*other.test"), std::string::npos);
    *blank = saved_blank;
    jbc::wake_forget();
}

TEST_F(CommandsTest, TurnRefusalsAndTheEmptyQueue) {
    // With turn_in the command is taken, so the refusals come from the state of the session: no
    // HELO, an open transaction, no AUTH. With turn_out the same command is turned down as
    // unauthorized.
    channel_->turn = turn_in;
    auto r = session({"TURN", "HELO c.test", "MAIL FROM:<a@local.example>", "TURN", "QUIT"});
    EXPECT_EQ(r[0], "503 5.5.0 No HELO/EHLO command has been given.");
    EXPECT_EQ(r.back().rfind("221", 0), 0u);
    EXPECT_NE(std::find(r.begin(), r.end(), "503 5.5.0 Transaction already active."), r.end());
    r = session({"HELO c.test", "TURN", "ATRN", "QUIT"});
    EXPECT_EQ(r[1], "530 5.7.0 AUTH not done prior to TURN.");
    EXPECT_EQ(r[2], "500 5.5.1 Unknown command \"ATRN\" specified");
    channel_->turn = turn_out;
    r = session({"HELO c.test", "TURN", "QUIT"});
    EXPECT_EQ(r[1], "502 5.7.1 TURN unauthorized from here.");

    // Accepted (the AUTH marked done by the test): nothing queued, so the other side's
    // greeting is read, QUIT goes out and its reply ends the session with 9.
    channel_->turn = turn_both;
    int reads = 0;
    on_read_ = [this, &reads] {
        // The first read brings HELO and the second TURN, so the flag is set just in time for TURN
        // to be handled.
        if (++reads == 2) ctx_->smtp_sasl_server_done = 1;
    };
    int32_t result = 0;
    r = session({"HELO c.test", "TURN", "220 peer.test ready", "221 bye"}, &result);
    // The hook refers to the local counter and must not outlive this function, since the fixture
    // keeps it.
    on_read_ = nullptr;
    EXPECT_EQ(result, SMTP_OK);
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[1], "250 2.3.0 TURN accepted; waiting for greeting.");
    // After TURN the roles change: what this side writes now are client commands, so QUIT shows up
    // among the replies.
    EXPECT_EQ(r[2], "QUIT");
}

// An accepted TURN ends the session after its QUIT: with 9 when the QUIT went out, with the
// write's failure when the other side was gone by then (and with nothing more read).
TEST_F(CommandsTest, TurnEndsWithTheStatusOfItsQuit) {
    channel_->turn = turn_both;
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "QUIT not written" : "QUIT written");
        int reads = 0;
        on_read_ = [this, &reads, gone] {
            if (++reads == 2) ctx_->smtp_sasl_server_done = 1;
            // The third read brings the greeting. The index of the next write equals the number of
            // writes so far, so the write that fails is the QUIT.
            if (reads == 3 && gone) io_.fail_write_at = static_cast<int>(io_.writes.size());
        };
        int32_t result = 0;
        const auto r = session({"HELO c.test", "TURN", "220 peer.test ready", "221 bye", "NOOP"}, &result);
        // The value 201 is the status of the failed write; a QUIT that went out gives SMTP_OK
        // instead.
        EXPECT_EQ(result, gone ? 201 : SMTP_OK);
        ASSERT_GE(r.size(), 3u);
        EXPECT_EQ(r[2], "QUIT");
        // With the QUIT written, "221 bye" is still read and NOOP alone is left. With the write
        // failed nothing more is read and both stay.
        EXPECT_EQ(io_.input.size(), gone ? 2u : 1u) << "the session ended after the QUIT";
    }
    on_read_ = nullptr;
}

TEST_F(CommandsTest, TurnDeliversTheQueueOverTheConnection) {
    // An ordinary session fills the queue with the message that TURN is to send.
    ASSERT_EQ(run({"HELO client.example\r\n", "MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<a@x.test>\r\n",
                   "DATA\r\n", "Subject: turned\r\n\r\nbody line\r\n.\r\n", "QUIT\r\n"}),
              SMTP_OK);
    ASSERT_EQ(files().size(), 1u);
    channel_->turn = turn_in;
    int reads = 0;
    on_read_ = [this, &reads] {
        if (++reads == 2) ctx_->smtp_sasl_server_done = 1;
    };
    int32_t result = 0;
    // The other side's replies: greeting, EHLO, MAIL, RCPT, DATA, the text, QUIT.
    auto r = session({"HELO c.test", "TURN", "220 peer.test ready", "250 peer.test", "250 2.1.0 ok", "250 2.1.5 ok",
                      "354 go", "250 2.0.0 queued", "221 bye"},
                     &result);
    on_read_ = nullptr;
    EXPECT_EQ(result, SMTP_OK);
    // The raw output is searched, since it also holds the message text and not just reply lines.
    const std::string out = io_.written();
    EXPECT_NE(out.find("250 2.3.0 TURN accepted; waiting for greeting."), std::string::npos) << out;
    EXPECT_NE(out.find("RCPT TO:<a@x.test>"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: turned"), std::string::npos) << out;
    EXPECT_NE(out.find("QUIT"), std::string::npos) << out;
    EXPECT_TRUE(files().empty()) << "the delivered message left the queue";
}

TEST_F(CommandsTest, OperatorCommands) {
    // The four operator commands are off unless the context enables them, and XADR is refused even
    // with an argument.
    auto r = session({"XGEN", "XADR a@x.test", "XSTA", "XCIR", "QUIT"});
    EXPECT_EQ(r[0], "550 5.7.0 XGEN command has been disabled.");
    EXPECT_EQ(r[1], "550 5.7.0 XADR command has been disabled.");
    EXPECT_EQ(r[2], "550 5.7.0 XSTA command has been disabled.");
    EXPECT_EQ(r[3], "550 5.7.0 XCIR command has been disabled.");

    ctx_->smtp_disable_general = ctx_->smtp_disable_status = ctx_->smtp_disable_circuit = 0;
    ctx_->smtp_disable_address = 0;
    r = session({"XGEN", "XCIR", "QUIT"});
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], "214-2.3.0 MM config read from text files.");
    // The character sets are read from the fixture's text tables.
    EXPECT_EQ(r[1], "214-2.3.0 CH config read from text files.");
    EXPECT_EQ(r[2], "214 2.3.0");
    // No results file exists in this test, so XCIR is enabled but has nothing to read.
    EXPECT_EQ(r[3], "550 5.0.0 Cannot read circuit results.");

    // The selector "c" asks for the channel counters alone, so neither associations nor caches may
    // appear.
    r = session({"XSTA c", "QUIT"});
    for (const auto &l : r) {
        EXPECT_EQ(l.find("Association"), std::string::npos) << l;
        EXPECT_EQ(l.find("cache statistics"), std::string::npos) << l;
    }
    for (const char *selector : {"x", "", "D"}) {
        r = session({std::string("XSTA ") + selector, "QUIT"});
        int caches = 0, channels = 0;
        for (const auto &l : r) {
            // The comparison adds 0 or 1 for each reply line, so this counts lines and not
            // occurrences.
            caches += l.find("statistics:") != std::string::npos;
            channels += l.find("Channel info") != std::string::npos;
        }
        EXPECT_EQ(caches, 7) << selector;
        // An empty selector has NUL as its first character and so counts as one that shows the
        // channels; "D" is the one that leaves them out.
        EXPECT_EQ(channels, selector[0] == 'D' ? 0 : 1) << selector;
    }

    r = session({"XADR", "QUIT"});
    EXPECT_EQ(r[0], "214-2.3.0 header To: address     =");
    r = session({"XADR a@x.test", "QUIT"});
    std::string all;
    for (const auto &l : r) all += l + "\n";
    // The forward channel's definition, then the forms of the address.
    EXPECT_EQ(r[0], "214-2.3.0 channel                = tcp_local");
    // The last entry spans two lines, which proves that mbox is the final detail and that the
    // closing 214 line follows it directly.
    for (const char *line : {"214-2.3.0 backward channel       = tcp_local\n",
                             "214-2.3.0 header To: address     = a@x.test\n",
                             "214-2.3.0 envelope To: address   = a@x.test (route (tcp-daemon,tcp-daemon))\n",
                             "214-2.3.0 envelope From: address = a@x.test\n", "214-2.3.0 name                   =\n",
                             "214-2.3.0 mbox                   = a\n214 2.3.0\n"})
        EXPECT_NE(all.find(line), std::string::npos) << line << " in\n" << all;
    // The year, the seconds and the fractions are dropped: "19-Dec-2026 12:48:24.12" becomes
    // "19-Dec 12:48".
    EXPECT_EQ(smtp_server::association_stamp("19-Dec-2026 12:48:24.12"), "19-Dec 12:48");
}

// The counter sections of the test's own table directory, made for the test and deleted after.
class CountersTest : public CommandsTest {
  protected:
    void SetUp() override {
        CommandsTest::SetUp();
        // getpwuid gives null when the effective user has no account entry. The name is needed
        // because the sections are made for the user running the test.
        const struct passwd *pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        tailor_logs({std::string("ORVE_USER=") + pw->pw_name});
        int32_t err = 0;
        ASSERT_EQ(log_init(true, 0, &err), 1) << err;
        // Set only once log_init has succeeded, so TearDown does not delete sections that this
        // test did not make.
        sections_ = true;
        // Logging must be on for the messages to be counted.
        channel_->logging = 1;
        ctx_->smtp_disable_status = 0;
    }
    void TearDown() override {
        if (sections_) {
            // The sections are deleted first, then this process detaches from each one still
            // mapped. The set call hands the old address to shmdt and leaves the pointer null, so
            // no later code reaches unmapped memory.
            int32_t stat = 0;
            log_delete_sections(&stat);
            if (log_channel_data != nullptr) shmdt(log_channel_data_set(nullptr));
            if (log_association_data != nullptr) shmdt(log_association_data_set(nullptr));
        }
        log_close_log_files();
        CommandsTest::TearDown();
    }
    bool sections_ = false;
};

TEST_F(CountersTest, XstaListsTheCountersOfEnqueuedMessages) {
    // Two sessions with two recipients each, which gives the 2 messages and 4 recipients expected
    // below.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(run({"HELO client.example\r\n", "MAIL FROM:<joe@local.example>\r\n", "RCPT TO:<a@x.test>\r\n",
                       "RCPT TO:<b@x.test>\r\n", "DATA\r\n", "Subject: counted\r\n\r\nbody\r\n.\r\n", "QUIT\r\n"}),
                  SMTP_OK);
    auto r = session({"XSTA c", "QUIT"});
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], "250-2.3.0 Channel                     Messages  Recipients      Blocks");
    EXPECT_EQ(r[1], "250-2.3.0 ------------------------  ----------  ----------  ----------");
    const auto at = std::find(r.begin(), r.end(), "250-2.3.0 tcp_local");
    ASSERT_NE(at, r.end()) << ::testing::PrintToString(r);
    // Makes sure that the two lines after the channel name exist before they are indexed.
    ASSERT_GT(r.end() - at, 3);
    // Received and stored: two messages, four recipients, one block each, in 10 columns each.
    EXPECT_EQ(at[1], "250-2.3.0     Received                       2           4           2");
    EXPECT_EQ(at[2], "250-2.3.0     Stored                         2           4           2");
    EXPECT_NE(std::find(r.begin(), r.end(), "250-2.3.0 Channel info done."), r.end());
    for (const auto &l : r) EXPECT_EQ(l.find("Association"), std::string::npos) << l;
    EXPECT_EQ(r.back().rfind("221", 0), 0u);
    // The last reply is the 221 for QUIT, so the one before it closes the XSTA answer.
    EXPECT_EQ(r[r.size() - 2], "250 2.3.0");

    // The session itself is an open association of tcp_local.
    r = session({"XSTA a", "QUIT"});
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], "250-2.3.0 Channel      Timestamp    Association");
    EXPECT_EQ(r[2].rfind("250-2.3.0 tcp_local    ", 0), 0u) << r[2];
    EXPECT_NE(r[2].find("TCP|127.0.0.1|25|127.0.0.1|4000"), std::string::npos) << r[2];
    EXPECT_NE(std::find(r.begin(), r.end(), "250-2.3.0 Association info done."), r.end());
}

TEST_F(CommandsTest, XcirShowsTheCircuitResults) {
    ctx_->smtp_disable_circuit = 0;
    // The configuration names the circuit "alpha" and the results file uses the same name. The
    // configuration is read by hand here, after the file has been written.
    file("circuitcheck.cnf", "NAME=alpha; DESTINATION=cc@example.com; RECURRENCE=D1\n");
    rp_bufstruct reply{};
    ASSERT_TRUE(mo_read_config_file(&reply));
    file("circuitcheck_results.dat", "alpha;4;3;1;0;60;0;0;1,2,3,4,5;60;60;2;;\n");
    auto r = session({"XCIR", "QUIT"});
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[r.size() - 2], "214 2.3.0");
    bool alpha = false;
    // Stops two short of the end: the closing "214 2.3.0" and the 221 for QUIT have no
    // continuation mark.
    for (size_t i = 0; i + 2 < r.size(); ++i) {
        EXPECT_EQ(r[i].rfind("214-2.3.0 ", 0), 0u) << r[i];
        EXPECT_NE(r[i].back(), ' ') << "trailing blanks are removed";
        alpha |= r[i].find("alpha") != std::string::npos;
    }
    EXPECT_TRUE(alpha) << ::testing::PrintToString(r);
}

TEST_F(CommandsTest, VerbEchoesCommands) {
    channel_->verb = 0;
    // While verbose mode is on, a command is echoed before its answer, so it takes two entries.
    // VERB on itself is not echoed, VERB off still is, and the NOOP after it has its answer alone
    // at index 9.
    auto r = session({"VERB on", "NOOP", "VERB maybe", "VERB", "VERB off", "NOOP", "QUIT"});
    ASSERT_GE(r.size(), 10u) << ::testing::PrintToString(r);
    EXPECT_EQ(r[0], "250 2.5.0 Verbose mode ON");
    EXPECT_EQ(r[1], "NOOP");
    EXPECT_EQ(r[2], "250 2.0.0 OK.");
    EXPECT_EQ(r[3], "VERB maybe");
    EXPECT_EQ(r[4], "502 5.5.4 Unrecognized VERB argument maybe");
    EXPECT_EQ(r[6], "501 5.5.4 No argument given in VERB command.");
    EXPECT_EQ(r[8], "250 2.5.0 Verbose mode OFF");
    EXPECT_EQ(r[9], "250 2.0.0 OK.");
    // A value of -2 forbids the mode for the channel, where 0 leaves it to the client's command.
    channel_->verb = -2;
    r = session({"VERB on", "QUIT"});
    EXPECT_EQ(r[0], "503 5.5.1 Verbose mode explicitly disabled");

    // The echo of an AUTH line with its response does not reach the trace.
    channel_->verb = 0;
    capture_trace();
    channel_->slave_debug = 1;
    const std::string response = "AGFsaWNlAHNlY3JldA==";
    r = session({"VERB on", "AUTH PLAIN " + response, "QUIT"});
    // The client gets its own line back unchanged; the masking applies to the trace, which shows
    // asterisks in place of the response.
    EXPECT_EQ(r[1], "AUTH PLAIN " + response);
    const std::string t = trace_text();
    EXPECT_NE(t.find("AUTH PLAIN ********"), std::string::npos) << t;
    EXPECT_EQ(t.find(response), std::string::npos) << t;
}

} // namespace
} // namespace smtp_test
