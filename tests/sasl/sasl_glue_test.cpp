// The SASL glue: option answers from the store, the security option file and the built-in
// lists; the log writers; the login outcome texts; and, in forked children (the SASL library
// starts once per process), start-up, plug-in registration, PORT_ACCESS and a client and
// server exchange over the real library.
#include "smtp/smtp_fixture.h"

#include "sasl/sasl_glue.h"
#include "config/optionfile.h"
#include "support/sasl_workplace.h"

#include <sasl/sasl.h>
#include <sasl/saslutil.h>

#include <cstring>
#include <memory>

namespace auth_test {
namespace {

// Drives the option, logging and connection functions of the SASL glue with a store file, a
// security file and a mapping file that the tests write themselves. Option tests build a default
// state with sec_option_init, derive ruleset states into a zeroed context and compare the answers
// as strings. Tests that start the library do so inside run_in_child, where a failed step returns
// its own non-zero number and the parent expects 0. A test writes its store, and its security file
// if it has one, before it builds the state or starts the server that reads them.
class SaslGlueTest : public smtp_test::SmtpTest {
  protected:
    void SetUp() override {
        SmtpTest::SetUp();
        // Only the path is made here. store() puts it into the store text and SaslStartTest adds
        // its user to the same file, so both have to go through db_.
        db_ = path("sasldb2");
    }
    void TearDown() override {
        wqx_free_configmsg();
        SmtpTest::TearDown();
    }
    // Rewrites store.conf and opens it again, so a test may call it twice. A state made by an
    // earlier sec_option_init answers from the new keys, which BuiltInMechanismLists relies on.
    void store(const std::string &extra, const std::string &mechs = "") {
        file("store.conf", orve_test::sasl_store_text(db_, extra, mechs));
        orve_test::open_sasl_store(path("store.conf"));
    }
    // The assertion leaves only this helper when the read fails; the test body goes on, and its
    // later expectations may then fail as a consequence.
    void security(const std::string &text) {
        file("security.dat", text);
        ASSERT_TRUE(mm_read_security_file(true));
    }
    // The answer of a get-option call, or "(null)" / "(fail)".
    static std::string ask(void *state, const char *plugin, const char *option) {
        const char *r = nullptr;
        unsigned len = 0;
        // Both results start empty, so a call that succeeds without setting r gives "(null)" and
        // can be told from a refused one.
        if (sec_getopt(state, plugin, option, &r, &len) != SASL_OK) return "(fail)";
        if (r == nullptr) return "(null)";
        // The length excludes the terminator: 8 for "INTERNAL". EXPECT is used because ASSERT
        // cannot return from a function that yields a string.
        EXPECT_EQ(len, std::strlen(r));
        return r;
    }
    // A connection context without a SASL connection, for its option state.
    struct ctx_block {
        // The trailing () zeroes the bytes, so prefix, log level and callback count start empty.
        // The memory is freed as a char array: no destructor of qovasasl_ctx runs, and get() is
        // valid only while the block lives.
        std::unique_ptr<char[]> mem{new char[sizeof(qovasasl_ctx) + 64]()};
        qovasasl_ctx *get() { return reinterpret_cast<qovasasl_ctx *>(mem.get()); }
    };
    std::string db_;
};

TEST_F(SaslGlueTest, BuiltInMechanismLists) {
    store("");
    qovasaslopt *st = sec_option_init();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(std::string(st->prefix), "sasl.default.");
    EXPECT_EQ(ask(st, nullptr, "mech_list"), "PLAIN LOGIN EXTERNAL");
    EXPECT_EQ(ask(st, nullptr, "pwcheck_method"), "auxprop") << "the store answers first";
    EXPECT_EQ(ask(st, nullptr, "no_such_option"), "(null)");
    // The state stays the same and only the store changes: with this key on, the same question
    // gains DIGEST-MD5 and CRAM-MD5. The upper-case option name also shows that case does not
    // matter.
    store("sasl.default.ldap.has_plain_passwords = on\n");
    EXPECT_EQ(ask(st, nullptr, "MECH_LIST"), "PLAIN DIGEST-MD5 CRAM-MD5 LOGIN EXTERNAL");
    ctx_block b;
    std::snprintf(b.get()->psopt.prefix, sizeof b.get()->psopt.prefix, "sasl.login.");
    ASSERT_EQ(sec_option_ruleset(st, "login", 0, b.get()), SASL_OK);
    EXPECT_EQ(ask(&b.get()->psopt, nullptr, "mech_list"), "SYSTEM/*");
    // The count includes the end marker: one option callback and SASL_CB_LIST_END make 2.
    EXPECT_EQ(b.get()->numcb, 2) << "no log writer for log type 0";
    EXPECT_EQ(b.get()->cb[1].id, static_cast<unsigned long>(SASL_CB_LIST_END));
    // Filling the same context again rebuilds the callback list instead of extending it: option
    // callback, log writer and end marker make 3, not 5.
    ASSERT_EQ(sec_option_ruleset(st, "login", 3, b.get()), SASL_OK);
    EXPECT_EQ(b.get()->numcb, 3);
    EXPECT_EQ(b.get()->cb[1].id, static_cast<unsigned long>(SASL_CB_LOG));
    // With no context the call has to fail before it writes, since the result pointers are null as
    // well.
    EXPECT_EQ(conn_getopt(nullptr, nullptr, "mech_list", nullptr, nullptr), SASL_FAIL);
    sec_option_free(st);
}

// Checks which source wins. A store key beats the security file, so size is 7 and not 3, and the
// relay list is CRAM-MD5 and not PLAIN; the groups answer where the store has no key.
TEST_F(SaslGlueTest, SecurityFileGroupsAndStoreKeys) {
    store("sasl.default.plug.size = 7\nsasl.relay.mech_list = CRAM-MD5\n");
    security("[RULESET=default]\nLOG_LEVEL=5\ncanon_user_plugin=INTERNAL\n"
             "[RULESET=Relay]\nmech_list=PLAIN\nLOG_LEVEL=2\n"
             "[AUTH_SOURCE=plug]\nsize=3\ncolour=blue\n"
             "[RULESET=empty]\n");
    qovasaslopt *st = sec_option_init();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->log_level, 5);
    EXPECT_EQ(ask(st, nullptr, "mech_list"), "(null)") << "the group sets none: the library's own default";
    EXPECT_EQ(ask(st, nullptr, "canon_user_plugin"), "INTERNAL");
    EXPECT_EQ(ask(st, "Plug", "SIZE"), "7") << "store key in lower case wins";
    EXPECT_EQ(ask(st, "plug", "colour"), "blue") << "the plug-in's AUTH_SOURCE group";
    // Differs from an unknown option asked without a plug-in name, which succeeds with a null
    // answer.
    EXPECT_EQ(ask(st, "other", "colour"), "(fail)") << "no AUTH_SOURCE group of that plug-in";
    ctx_block b;
    // This prefix followed by "mech_list" gives the store key sasl.relay.mech_list set above, so
    // it must be in place before the option is asked for.
    std::snprintf(b.get()->psopt.prefix, sizeof b.get()->psopt.prefix, "sasl.relay.");
    // "RELAY" finds the group written as "Relay", so ruleset names match in any case.
    ASSERT_EQ(sec_option_ruleset(st, "RELAY", 1, b.get()), SASL_OK);
    EXPECT_EQ(b.get()->psopt.log_level, 2);
    EXPECT_EQ(ask(&b.get()->psopt, nullptr, "mech_list"), "CRAM-MD5") << "store key of the ruleset";
    EXPECT_EQ(sec_option_ruleset(st, "nosuch", 1, b.get()), SASL_NOMECH);
    // Still the level of the default group; the 2 of the relay ruleset stays in the context's own
    // option state.
    EXPECT_EQ(qova_sasl_loglevel(), 5);
    sec_option_free(st);
}

TEST_F(SaslGlueTest, LogWritersNeverWritePasswordTraces) {
    capture_trace();
    qovasaslopt st{};
    st.log_level = 7;
    orveerrlog(&st, 3, "level three");
    // Level 7 is within the configured 7 and is dropped all the same, because SASL uses that level
    // for traces that may hold passwords. The level 3 text after it is dropped for the ordinary
    // reason, 3 being above 2.
    orveerrlog(&st, 7, "pass: hunter2");
    st.log_level = 2;
    orveerrlog(&st, 3, "level three again");
    const std::string t = trace_text();
    EXPECT_NE(t.find("SASL level three\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
    EXPECT_EQ(t.find("again"), std::string::npos) << t;
}

TEST_F(SaslGlueTest, LoginOutcomeTexts) {
    struct row {
        int code;
        const char *plug;
        const char *text;
    };
    // Codes without words of their own are printed as numbers after "error-", so -6 gives
    // "error--6" with two dashes. Success alone carries "-I-", and a plug-in name goes in front of
    // the mechanism.
    const std::vector<row> rows = {
        {-13, nullptr, "LOGIN-E-PLAIN-bad-auth"},      {0, nullptr, "LOGIN-I-PLAIN-successful"},
        {-6, nullptr, "LOGIN-E-PLAIN-error--6"},       {1, nullptr, "LOGIN-E-PLAIN-error-1"},
        {-28, nullptr, "LOGIN-E-PLAIN-no-user-pass"},  {-20, "sasldb", "LOGIN-E-sasldb-PLAIN-no-user"},
    };
    for (const auto &r : rows) {
        vstring v{};
        sasl_logstr2(r.code, r.plug, "PLAIN", &v);
        EXPECT_EQ(smtp_test::text(v), r.text);
    }
}

TEST_F(SaslGlueTest, VerifyFileKeepsToThePluginDirectory) {
    std::snprintf(saslpath, sizeof saslpath, "/srv/root/lib/sasl");
    EXPECT_EQ(saslglue_verifyfile(nullptr, "/srv/root/lib/sasl/libplain.so", SASL_VRFY_PLUGIN), SASL_OK);
    EXPECT_EQ(saslglue_verifyfile(nullptr, "/usr/lib/x86_64-linux-gnu/sasl2/libplain.so", SASL_VRFY_PLUGIN),
              SASL_FAIL);
    const char *p = nullptr;
    EXPECT_EQ(saslglue_getpath(nullptr, &p), SASL_OK);
    EXPECT_STREQ(p, "/srv/root/lib/sasl");
    // saslpath is shared by the whole process, so it is emptied for later tests, after p has been
    // compared.
    saslpath[0] = '\0';
}

// Start-up is once per process: these run in children of a process that has not started SASL.
class SaslStartTest : public SaslGlueTest {
  protected:
    // The base part runs first because add_sasl_user needs db_. A skip here also skips the test
    // body. A started library in the parent would be inherited by the forked child, so that case
    // cannot be tested.
    void SetUp() override {
        SaslGlueTest::SetUp();
        if (!orve_test::sasl_plugins_present()) GTEST_SKIP() << "the Debian SASL plug-ins are not installed";
        if (qova_sasl_default_options() != nullptr) GTEST_SKIP() << "SASL already started in this process";
        ASSERT_TRUE(orve_test::add_sasl_user(db_, "alice", "secret"));
    }
};

// Gives the same name as login and as authorization identity. Other ids get a null result of
// length 0, still with SASL_OK, and len is written only if the caller passed one.
int client_simple(void *context, int id, const char **result, unsigned *len) {
    (void)context;
    *result = id == SASL_CB_AUTHNAME || id == SASL_CB_USER ? "alice" : nullptr;
    if (len != nullptr) *len = *result != nullptr ? static_cast<unsigned>(std::strlen(*result)) : 0;
    return SASL_OK;
}
int client_secret(sasl_conn_t *, void *, int, sasl_secret_t **psecret) {
    // Static, because the caller reads the secret after the return. The layout follows
    // sasl_secret_t, whose data array is too short for the password; len is 6, without the
    // terminator, and the text must equal the one stored for alice.
    static struct {
        unsigned long len;
        unsigned char data[8];
    } s = {6, "secret"};
    *psecret = reinterpret_cast<sasl_secret_t *>(&s);
    return SASL_OK;
}

TEST_F(SaslStartTest, ServerStartsAfterTheClientAndAuthenticates) {
    store("");
    const int rc = orve_test::run_in_child([&] {
        if (qova_sasl_client_init() != SASL_OK) return 1;
        sasl_conn_t *early = nullptr;
        // A started client side is not enough: a server connection is refused with SASL_NOTINIT
        // until the server has started as well.
        if (qova_sasl_new("smtp", nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &early) != SASL_NOTINIT) return 2;
        if (orve_test::start_sasl_server() != SASL_OK || !qova_sasl_server_started()) return 3;
        // A second start must succeed without harm to the first.
        if (orve_test::start_sasl_server() != SASL_OK) return 4;
        sasl_conn_t *server = nullptr;
        if (qova_sasl_new("smtp", nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &server) != SASL_OK) return 5;
        // Static, since the client connection keeps a pointer to this list; SASL_CB_LIST_END
        // closes it.
        static sasl_callback_t cbs[] = {
            {SASL_CB_AUTHNAME, sasl_proc(client_simple), nullptr},
            {SASL_CB_USER, sasl_proc(client_simple), nullptr},
            {SASL_CB_PASS, sasl_proc(client_secret), nullptr},
            {SASL_CB_LIST_END, nullptr, nullptr},
        };
        sasl_conn_t *client = nullptr;
        if (sasl_client_new("smtp", "mx.test", nullptr, nullptr, cbs, 0, &client) != SASL_OK) return 6;
        const char *out = nullptr, *mech = nullptr;
        unsigned out_len = 0;
        const int cs = sasl_client_start(client, "PLAIN", nullptr, &out, &out_len, &mech);
        if (cs != SASL_OK && cs != SASL_CONTINUE) return 7;
        const char *sout = nullptr;
        unsigned sout_len = 0;
        // out belongs to the client connection, so the client is disposed only after the server
        // has read it.
        const int r = sasl_server_start(server, "PLAIN", out, out_len, &sout, &sout_len);
        sasl_dispose(&client);
        qova_sasl_dispose(&server);
        // Disposal must also clear the caller's pointer. The login result is looked at last, once
        // both connections are gone.
        if (server != nullptr) return 9;
        return r == SASL_OK ? 0 : 8;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(SaslStartTest, PluginFromOutsideTheDirectoryAndPortAccess) {
    if (access((std::string(orve_test::DEBIAN_SASL_PLUGINS) + "/libanonymous.so").c_str(), R_OK) != 0)
        GTEST_SKIP() << "no ANONYMOUS plug-in";
    store("", "");
    // The ghost image does not exist, yet the server start in the child must still succeed. The
    // rsa ruleset is used only through the mapping below.
    security("[RULESET=default]\nLOG_LEVEL=1\n"
             "[AUTH_SOURCE=anonymous]\nIMAGE=" + std::string(orve_test::DEBIAN_SASL_PLUGINS) + "/libanonymous.so\n"
             "[AUTH_SOURCE=ghost]\nIMAGE=/nonexistent/libghost.so\n"
             "[RULESET=rsa]\nmech_list=ANONYMOUS PLAIN\n");
    file("mappings", "PORT_ACCESS\n"
                     "  TCP|*|*|127.0.0.2|*  no$F\n"
                     "  TCP|*|*|127.0.0.3|*  rsa|realm.b$Y\n"
                     "  TCP|*|*|127.0.0.4|*  nosuch$Y\n");
    // The context ends before the library and starts after it, so that the restart happens with
    // the new mapping file in place. The child inherits the result.
    smtpc_end(&ctx_);
    mm_end(MM_QUIET_END);
    ASSERT_LT(mm_init() & 0xff, 128);
    smtpc_init(&ctx_, smtp_test::chan("tcp_local").c_str(), 0);
    const int rc = orve_test::run_in_child([&] {
        if (orve_test::start_sasl_server() != SASL_OK) return 1;
        auto record = [](const char *remote) {
            WrapRequest wr{};
            wr.s = -1;
            const std::string t = std::string("TCP|127.0.0.1|25|") + remote + "|4000";
            WrapRequest_FromTransportInfo(&wr, t.data(), static_cast<int>(t.size()));
            return wr;
        };
        sasl_conn_t *conn = nullptr;
        WrapRequest refused = record("127.0.0.2");
        // A refusal must also leave conn null.
        if (qova_sasl_new("smtp", nullptr, nullptr, nullptr, 0, 0, 0, &refused, &conn) != SASL_FAIL || conn) return 2;
        WrapRequest chosen = record("127.0.0.3");
        if (qova_sasl_new("smtp", nullptr, nullptr, nullptr, 0, 0, 0, &chosen, &conn) != SASL_OK) return 3;
        const void *realm = nullptr;
        // The connection context's option state names the chosen ruleset.
        const char *list = nullptr;
        unsigned len = 0;
        int count = 0;
        if (sasl_listmech(conn, nullptr, "", " ", "", &list, &len, &count) != SASL_OK) return 4;
        // ANONYMOUS shows up only if the plug-in was loaded from its IMAGE path and the rsa list
        // was applied.
        if (std::string(list, len).find("ANONYMOUS") == std::string::npos) return 5;
        if (sasl_getprop(conn, SASL_DEFUSERREALM, &realm) != SASL_OK || realm == nullptr ||
            std::strcmp(static_cast<const char *>(realm), "realm.b") != 0)
            return 6;
        qova_sasl_dispose(&conn);
        WrapRequest unknown = record("127.0.0.4");
        if (qova_sasl_new("smtp", nullptr, nullptr, nullptr, 0, 0, 0, &unknown, &conn) != SASL_NOMECH) return 7;
        // No mapping entry fits this address, and the connection is accepted.
        WrapRequest plain = record("127.0.0.9");
        if (qova_sasl_new("smtp", nullptr, nullptr, nullptr, 0, 0, 0, &plain, &conn) != SASL_OK) return 8;
        qova_sasl_dispose(&conn);
        // No socket and no addresses: a connection all the same, without address texts.
        WrapRequest bare{};
        bare.s = -1;
        if (qova_sasl_new("lmtp", nullptr, nullptr, nullptr, 0, 0, 0, &bare, &conn) != SASL_OK) return 10;
        const void *ip = nullptr;
        if (sasl_getprop(conn, SASL_IPREMOTEPORT, &ip) == SASL_OK && ip != nullptr) return 11;
        qova_sasl_dispose(&conn);
        for (WrapRequest *w : {&refused, &chosen, &unknown, &plain}) WrapRequest_Cleanup(w);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
} // namespace auth_test
