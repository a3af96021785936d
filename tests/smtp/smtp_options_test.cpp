// The SMTP channel options: the keys and their rules, the option file with its masked
// trace, the TLS and certificate-mapping set-up, and the IDENT reply parser.
#include "smtp_fixture.h"

#include "core/fatal.h"
#include "os/configmsg.h"
#include "net/wqx_tls.h"
#include "os/optionlist.h"
#include "platform/certmap.h"
#include "smtp/smtp_options.h"
#include "support/peer_process.h"

#include <orve/orve_fatal.h>

#include <unistd.h>

namespace smtp_test {
namespace {

class OptionsTest : public SmtpTest {
  protected:
    // This runs the text through the real option file reader and applies the list to ctx_; the
    // list is released afterwards, so the checks also show that the context does not depend on it.
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    void apply(const std::string &lines) {
        orve_test::write_file(path("opts.txt"), lines);
        vstring name = vs(path("opts.txt"));
        option *opts = nullptr;
        ASSERT_TRUE(read_options_file(&name, &opts, 0));
        smtpc_process_options(&ctx_, opts, chan("tcp_local").c_str(), 0);
        dispose_options(&opts);
    }
    // The file name uses the channel name without padding, as in tcp_local_option, although
    // smtpc_read_options is given the padded one.
    void option_file(const std::string &channel, const std::string &lines) {
        orve_test::write_file(path(channel + "_option"), lines);
    }
};

TEST_F(OptionsTest, PacketSizeLimit) {
    // The limit is capped at 4096, and the local size becomes the smaller of its old value and the
    // limit: with 1000, a local size of 4096 drops to 1000, while 512 stays 512. An absent, zero
    // or negative value gives the 4096 default.
    struct {
        const char *lines;
        int32_t local_before, limit, local;
    } rows[] = {
        {"PACKET_SIZE_LIMIT=8192\n", 4096, 4096, 4096},
        {"PACKET_SIZE_LIMIT=1000\n", 4096, 1000, 1000},
        {"PACKET_SIZE_LIMIT=1000\n", 512, 1000, 512},
        {"OTHER=1\n", 4096, 4096, 4096},
        {"PACKET_SIZE_LIMIT=0\n", 4096, 4096, 4096},
        {"PACKET_SIZE_LIMIT=-20\n", 4096, 4096, 4096},
    };
    for (const auto &r : rows) {
        // The 77 shows that the limit is written in every case: even the row without the key must
        // replace it with 4096.
        ctx_->smtp_packet_size_limit = 77;
        ctx_->smtp_max_local_packet_size = r.local_before;
        apply(r.lines);
        EXPECT_EQ(ctx_->smtp_packet_size_limit, r.limit) << r.lines;
        EXPECT_EQ(ctx_->smtp_max_local_packet_size, r.local) << r.lines;
    }
}

TEST_F(OptionsTest, NumbersTextsAndLists) {
    // Slot 1 is filled beforehand to show what an empty list item does. In "5,,x,7" slot 0 becomes
    // 5, the empty item leaves the 9 in slot 1, "x" is no number and leaves slot 2 at 0, and 7
    // still lands in slot 3, so skipped items keep their place.
    ctx_->smtp_transaction_delay_threshhold[1] = 9;
    // The first key is in lower case on purpose: key names match without regard to case.
    apply("command_receive_time=3\n"
          "STATUS_RECEIVE_TIME=x\n"
          "STATUS_DATA_RECV_PER_BLOCK_TIME=0.5\n"
          "TRANSACTION_DELAY_THRESHHOLDS=5,,x,7\n"
          "SIZE_DELAY_AMOUNTS=1,2,3,4,5,6,7,8,9,10,11\n"
          "MAX_MX_RECORDS=0\n"
          "MAX_A_RECORDS=-3\n"
          "552_PERMANENT_ERROR_STRING=quota\n"
          "SOCKS_HOST=socks.example\n"
          "CONTINUATION_CHARS=45,48:50\n"
          "BANNER_HOST=mx.local.example\n"
          "HIDE_VERIFY=7\n"
          "IGNORE_BAD_CERT=5\n"
          "WINDDOWN_TIMEOUT=60\n");
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[COMMAND_RECEIVE_TIME], 3);
    EXPECT_EQ(ctx_->smtp_integer_option_value_table[STATUS_RECEIVE_TIME], 10) << "not a number: skipped";
    EXPECT_DOUBLE_EQ(ctx_->smtp_real_option_value_table[1], 0.5);
    const int32_t expected[10] = {5, 9, 0, 7, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ctx_->smtp_transaction_delay_threshhold[i], expected[i]) << i;
    EXPECT_EQ(ctx_->smtp_size_delay_amount[9], 10) << "ten slots; the eleventh is ignored";
    // Both record limits have a floor of 1, so 0 and -3 end up the same.
    EXPECT_EQ(ctx_->smtp_max_mx_records, 1);
    EXPECT_EQ(ctx_->smtp_max_a_records, 1);
    // The text is stored between bars, so "quota" takes 7 characters.
    EXPECT_EQ(text(ctx_->smtp_552_permanent_error), "|quota|");
    EXPECT_EQ(text(ctx_->smtp_socks_host), "socks.example");
    // The byte after the text must be NUL, so that the body can also be used as a C string.
    EXPECT_EQ(ctx_->smtp_socks_host.body[ctx_->smtp_socks_host.length], '\0');
    // The option text gives no port, so this is the default that goes with a SOCKS host.
    EXPECT_EQ(ctx_->smtp_socks_port, 1080);
    // The list takes single codes and inclusive ranges: 45 is '-', and 48:50 covers '0' to '2'.
    // The '3', code 51, lies just outside.
    for (unsigned char c : {'-', '0', '1', '2'}) EXPECT_TRUE(ctx_->smtp_cont_in_charset.has(c)) << c;
    EXPECT_FALSE(ctx_->smtp_cont_in_charset.has('3'));
    EXPECT_EQ(text(ctx_->smtp_banner_host), "mx.local.example");
    // HIDE_VERIFY is a switch, and any non-zero number is stored as 1; IGNORE_BAD_CERT keeps its
    // number, here 5.
    EXPECT_EQ(ctx_->smtp_hide_verify, 1);
    EXPECT_EQ(ctx_->smtp_tls_ignore_bad_cert, 5);
    EXPECT_EQ(ctx_->winddown_timeout, 60);

    // Absent text keys empty their fields; an empty 552 text stays empty.
    apply("552_PERMANENT_ERROR_STRING=\n");
    // An empty value gets no bars: the length is 0 and not the 2 of "||".
    EXPECT_EQ(ctx_->smtp_552_permanent_error.length, 0);
    EXPECT_EQ(ctx_->smtp_banner_host.length, 0);
}

TEST_F(OptionsTest, OperatorCommandSwitches) {
    // Without keys all four commands stay disabled. DISABLE_CIRCUIT follows DISABLE_GENERAL when
    // it is absent, so the second row opens both, but its own value wins when given: the third row
    // opens only the circuit command. The 3 in the last row is stored as 1.
    struct {
        const char *lines;
        int32_t address, status, general, circuit;
    } rows[] = {
        {"OTHER=1\n", 1, 1, 1, 1},
        {"DISABLE_GENERAL=0\n", 1, 1, 0, 0},
        {"DISABLE_GENERAL=1\nDISABLE_CIRCUIT=0\n", 1, 1, 1, 0},
        {"DISABLE_ADDRESS=0\nDISABLE_STATUS=0\nDISABLE_GENERAL=0\nDISABLE_CIRCUIT=3\n", 0, 0, 0, 1},
    };
    for (const auto &r : rows) {
        // Each row needs a new context, since switches set by the row before would hide what an
        // absent key does. The swap leaves ctx_ null before apply runs.
        smtp_context *c = nullptr;
        std::swap(c, ctx_);
        smtpc_end(&c);
        apply(r.lines); // a fresh context, made by the option reader
        EXPECT_EQ(ctx_->smtp_disable_address, r.address) << r.lines;
        EXPECT_EQ(ctx_->smtp_disable_status, r.status) << r.lines;
        EXPECT_EQ(ctx_->smtp_disable_general, r.general) << r.lines;
        EXPECT_EQ(ctx_->smtp_disable_circuit, r.circuit) << r.lines;
    }
}

TEST_F(OptionsTest, OptionFileIsTracedWithoutSecrets) {
    option_file("tcp_local", "SOCKS_PASSWORD=socks-secret\nPROXY_PASSWORD=proxy-secret\nMAX_J_ENTRIES=4\n"
                             "SASL_USERNAME=carol\nSASL_PASSWORD=sasl-secret\n");
    capture_trace();
    EXPECT_TRUE(smtpc_read_options(&ctx_, chan("tcp_local").c_str(), 0, true));
    EXPECT_EQ(ctx_->smtp_max_j, 4);
    // The fields must hold the real passwords, because the masking applies to the trace only.
    EXPECT_EQ(text(ctx_->smtp_socks_password), "socks-secret");
    EXPECT_EQ(text(ctx_->smtp_proxy_password), "proxy-secret");
    EXPECT_EQ(text(ctx_->smtp_sasl_username), "carol");
    EXPECT_EQ(text(ctx_->smtp_sasl_password), "sasl-secret");
    const std::string t = trace_text();
    EXPECT_NE(t.find("SMTP channel options read:"), std::string::npos) << t;
    // The mask has eight stars whatever the length of the password, so the trace does not give the
    // length away either.
    EXPECT_NE(t.find("SOCKS_PASSWORD=********"), std::string::npos) << t;
    EXPECT_NE(t.find("PROXY_PASSWORD=********"), std::string::npos) << t;
    EXPECT_NE(t.find("SASL_PASSWORD=********"), std::string::npos) << t;
    EXPECT_NE(t.find("MAX_J_ENTRIES=4"), std::string::npos) << t;
    // All three passwords contain the word "secret", so this one search covers them, wherever in
    // the trace they might turn up.
    EXPECT_EQ(t.find("secret"), std::string::npos) << t;
    EXPECT_NE(t.find("SMTP options read and set"), std::string::npos) << t;
    EXPECT_FALSE(smtpc_read_options(&ctx_, chan("tcp_blank").c_str(), 0, false)) << "no file";
}

// The TLS set-up is once per process: each case runs in a child.
class TlsSetupTest : public OptionsTest {
  protected:
    // This is static because the fatal handler is a plain function and cannot capture the test
    // object.
    static std::string fatal_path;
    // The handler runs in the child, whose memory the parent does not see, so the code and message
    // go through a file. _exit skips the destructors of static objects that the child shares with
    // the parent, such as the one in queue_root. The parent looks for the status 3.
    static void record_fatal(int code, const char *message, void *) {
        orve_test::write_file(fatal_path, std::to_string(code) + " " + message);
        _exit(3);
    }
    // The return value of body is the child's exit status and the only result the parent checks,
    // so the bodies report through numbers and not through EXPECT macros.
    int child(const std::function<int()> &body) {
        return orve_test::run_in_child([&] {
            wqx_free_configmsg();
            return body();
        });
    }
};
std::string TlsSetupTest::fatal_path;

TEST_F(TlsSetupTest, ChannelWithoutTlsSetsNothingUp) {
    EXPECT_EQ(child([&] {
                  smtpc_read_options(&ctx_, chan("tcp_local").c_str(), 0, false);
                  // Both signs must hold: the library was not started, and the context still has
                  // its initial -1.
                  return wqx_tls_might_work() == 0 && ctx_->smtp_tls_context == -1 ? 0 : 1;
              }),
              0);
}

TEST_F(TlsSetupTest, FailedSetUpIsToleratedWhereOfferedAndFatalWhereDemanded) {
    // Neither file exists, so the set-up must fail for both channels; only the maytls or musttls
    // keyword decides what follows.
    file("store.conf", "tls.smtp.certificate = " + path("missing.pem") + "\ntls.smtp.key = " + path("missing.key") + "\n");
    EXPECT_EQ(child([&] {
                  smtpc_read_options(&ctx_, chan("tcp_maytls").c_str(), 0, false);
                  // smtp_tls_context has three states here: -1 for not tried, 0 for ready, and
                  // anything else for a set-up that failed. With maytls the failure is kept in the
                  // field and the session goes on without TLS.
                  return wqx_tls_might_work() == 1 && ctx_->smtp_tls_context != 0 && ctx_->smtp_tls_context != -1 ? 0
                                                                                                                  : 1;
              }),
              0);
    // The path has to be set before the child starts, which then gets it with its copy of the
    // memory.
    fatal_path = path("fatal.txt");
    EXPECT_EQ(child([&] {
                  orve_set_fatal_handler(record_fatal, nullptr);
                  // The handler ends the child inside this call. Only when no fatal error is
                  // raised does the body reach its return 0, which then fails against the expected
                  // 3.
                  orve::guarded(false, [&] { return smtpc_read_options(&ctx_, chan("tcp_musttls").c_str(), 0, false); });
                  return 0;
              }),
              3);
    const std::string fatal = orve_test::read_file(fatal_path);
    // The search with position 0 tests for a prefix. The number after "status = " is left open,
    // while 44 is the code that record_fatal wrote in front of the message.
    EXPECT_EQ(fatal.rfind("44 Error initializing TLS library, status = ", 0), 0u) << fatal;
}

TEST_F(TlsSetupTest, ReadySetUpStartsTheCertificateMapping) {
    if (orve_test::find_program("openssl").empty()) GTEST_SKIP() << "no openssl program";
    std::string out;
    // The certificate is self-signed, and -nodes leaves the key without a passphrase, so the
    // set-up can load it unattended.
    ASSERT_EQ(orve_test::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", path("server.key"), "-out",
                                      path("server.pem"), "-subj", "/CN=mail.test", "-days", "2"},
                                     &out),
              0)
        << out;
    file("store.conf", "tls.smtp.certificate = " + path("server.pem") + "\ntls.smtp.key = " + path("server.key") +
                           "\nlocal.serverroot = /srv/root\nlocal.ugldapbasedn = ou=people,o=test\n"
                           "service.defaultdomain = test.example\n");
    // Only the addresses of these two matter: the certificate mapping has to hand back the same
    // pointers it was given through mm_environment.
    int pool = 0, map = 0;
    // Start-up's own pool and map stay out of the child's view and come back afterwards.
    const auto started_pool = mm_environment.ld_pool;
    const auto started_map = mm_environment.dmap;
    mm_environment.ld_pool = &pool;
    mm_environment.dmap = &map;
    EXPECT_EQ(child([&] {
                  smtpc_read_options(&ctx_, chan("tcp_musttls").c_str(), 0, false);
                  const certmap_settings_view s = certmap_current_settings();
                  // Each check has a bit of its own, so the exit status of a failed run tells
                  // which one it was: 8 means the default domain, and 18 the server root together
                  // with the pool or map. All five give 31, which fits into an exit status.
                  int bad = 0;
                  bad |= ctx_->smtp_tls_context != 0;
                  bad |= (s.serverroot != "/srv/root") << 1;
                  bad |= (s.basedn != "ou=people,o=test") << 2;
                  bad |= (s.defaultdomain != "test.example") << 3;
                  bad |= (s.ld_pool != &pool || s.dmap != &map) << 4;
                  return bad;
              }),
              0);
    // The pointers go back before TearDown runs mm_end. The check above is an EXPECT and not an
    // ASSERT, so this is reached even when it fails.
    mm_environment.ld_pool = started_pool;
    mm_environment.dmap = started_map;
}

// This is a plain TEST, as the parser works on its arguments alone and needs no configuration.
TEST(Rfc1413, UserIdOfAnIdentReply) {
    // The keyword matches in either case, and blanks and line ends around the user are dropped: "
    // postmast  \n" gives "postmast". An ERROR reply, text without fields and a USERID reply that
    // stops before the user field give no user.
    struct {
        const char *reply;
        const char *user; // null: output left alone
    } rows[] = {
        {"6193, 23 : USERID : UNIX : stjohns\r\n", "stjohns"},
        {"6195, 23:userid:OTHER:  postmast  \n", "postmast"},
        {"6195, 23 : ERROR : NO-USER\r\n", nullptr},
        {"garbage", nullptr},
        {"1, 2 : USERID : UNIX", nullptr},
    };
    for (const auto &r : rows) {
        vstring in;
        initstrings(&in, r.reply);
        // Both outputs start with marks that the parser would not produce, so the rows without a
        // user can show that neither was written.
        char out[257] = "unchanged";
        int32_t len = -7;
        rfc1413_parse(&in, out, &len);
        if (r.user != nullptr) {
            // The user is taken by its length, so the check does not depend on a terminator in
            // out.
            EXPECT_EQ(std::string(out, static_cast<size_t>(len)), r.user) << r.reply;
        } else {
            EXPECT_STREQ(out, "unchanged") << r.reply;
            EXPECT_EQ(len, -7) << r.reply;
        }
    }
}

} // namespace
} // namespace smtp_test
