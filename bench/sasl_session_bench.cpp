/* sasl_session_bench.cpp - what the SASL half costs an SMTP session, against the bare library.
 *
 * Three rows in the same run:
 *   BM_session_without_sasl  one smtpc_enqueue session ("EHLO c", end of input) on a channel
 *                            that offers no AUTH;
 *   BM_session_with_sasl     the same session on a channel with maysaslserver: check_auth
 *                            (PORT_ACCESS, the connection record, qova_sasl_new, the property
 *                            request), the AUTH lines of the EHLO list (sasl_listmech) and the
 *                            release at session end (qova_sasl_dispose);
 *   BM_bare_library          sasl_server_new, sasl_listmech and sasl_dispose with the same
 *                            options answered by a plain callback.
 *   BM_glue_connection       the glue's calls alone, without the session: the connection record,
 *                            qova_sasl_new, the property request, sasl_listmech, qova_sasl_dispose.
 * The "ratio" counter of the SASL row is (with - without) / bare: the share of the session
 * that the SASL half adds, in units of the bare library's own work (target: at most 1.25); the
 * glue row's "ratio" is its time over the bare row's. Run the rows in their order (no
 * interleaving): the counters use the figures of the rows before them.
 */
#include "sasl/sasl_glue.h"
#include "config/init.h"
#include "config/master.h"
#include "core/vstring.h"
#include "os/configmsg.h"
#include "os/options.h"
#include "os/tailor.h"
#include "platform/configstore.h"
#include "platform/wraprequest.h"
#include "rewrite/hostlookup.h"
#include "smtp/server_session.h"
#include "smtp/smtp_context.h"
#include "support/charset_tables.h"
#include "support/startup_doubles.h"

#include <benchmark/benchmark.h>

#include <sasl/sasl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// Directory the four plugin libraries are linked from. It is fixed to the x86-64 multiarch layout,
// so another platform needs another path here.
constexpr const char *PLUGINS = "/usr/lib/x86_64-linux-gnu/sasl2";
// Used both in the fixture's store.conf and in bare_options, so the glue and the bare library are
// given the same mechanism list.
constexpr const char *MECHS = "PLAIN LOGIN CRAM-MD5";

// Replaces any old content. The temporary stream is destroyed at the end of the statement, so the
// text is flushed and the file closed before the caller goes on.
void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A whole configuration in a temporary directory, plus the channel and SMTP context that the
// session rows share. The constructor returns early on a failed start and leaves ok false, which
// the rows must test before they use channel or ctx.
struct fixture {
    std::string dir;
    mm_channel *channel = nullptr;
    smtp_context *ctx = nullptr;
    bool ok = false;
    fixture() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orve-sasl-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/lib/sasl");
        for (const char *p : {"libplain.so", "liblogin.so", "libcrammd5.so", "libsasldb.so"})
            symlink((std::string(PLUGINS) + "/" + p).c_str(), (dir + "/lib/sasl/" + p).c_str());
        for (const char *q : {"l", "tcp_local"}) std::filesystem::create_directories(dir + "/queue/" + q);
        // One rewrite rule, a blank line, then the blocks of the channels l and tcp_local, again
        // parted by a blank line.
        write(dir + "/main.cnf", "! rules\nlocal.example $U@local.example\n\nl\nlocal.example\n\n"
                                 "tcp_local smtp\ntcp-daemon\n");
        for (const char *f : {"aliases", "mappings", "security.dat"}) write(dir + "/" + f, "");
        write(dir + "/option.dat", "QUEUE_CACHE_MODE=1\n");
        write(dir + "/store.conf", "local.serverroot = " + dir + "\nsasl.default.sasldb_path = " + dir +
                                       "/sasldb2\nsasl.default.pwcheck_method = auxprop\n"
                                       "sasl.default.auxprop_plugin = sasldb\nsasl.default.mech_list = " +
                                       MECHS + "\nservice.defaultdomain = example.test\n");
        std::ofstream t(dir + "/orve_tailor");
        for (const std::string &l :
             {"ORVE_CONFIG_FILE=" + dir + "/main.cnf", "ORVE_OPTION_FILE=" + dir + "/option.dat",
              "ORVE_MAPPING_FILE=" + dir + "/mappings", "ORVE_ALIAS_FILE=" + dir + "/aliases",
              "ORVE_SECURITY_CONFIG_FILE=" + dir + "/security.dat", "ORVE_CONFIG_STORE=" + dir + "/store.conf",
              "ORVE_QUEUE=" + dir + "/queue/", "ORVE_TMP=" + dir + "/", "ORVE_LOG=" + dir + "/",
              "ORVE_TABLE=" + dir + "/", orve_test::copy_charset_tables(dir)})
            t << l << "\n";
        // Closing flushes the tailor file, which must be complete on disk before mm_init runs with
        // ORVE_TAILOR pointing at it.
        t.close();
        setenv("ORVE_TAILOR", (dir + "/orve_tailor").c_str(), 1);
        option *old = os_tailor_options_set(nullptr);
        dispose_options(&old);
        orve_test::install_startup_doubles();
        mm_environment = {};
        mm_environment.force_config_read = 1;
        // Only the low byte counts, and 128 or more in it is a failure: a status of 9 passes, 201
        // does not.
        if ((mm_init() & 0xff) >= 128) return;
        std::string name = "tcp_local";
        // The name is padded with blanks to 32 characters, here 9 letters and 23 blanks, and the
        // same padded form goes to the channel lookup and to smtpc_init.
        name.resize(32, ' ');
        channel = mm_lookup_channel(name.c_str());
        if (channel == nullptr) return;
        // Static, so the address passed below stays valid after the constructor has returned.
        static int token = 0;
        if (qova_sasl_init_ctx("orvebench", &token, &token) != SASL_OK) return;
        smtpc_init(&ctx, name.c_str(), 0);
        initstrings(&ctx->smtp_banner_host, "mx.test");
        // Set last, so every early return above leaves it false.
        ok = true;
    }
    // remove_all deletes the plugin symlinks themselves and does not follow them, so the system's
    // libraries stay untouched.
    ~fixture() { std::filesystem::remove_all(dir); }
};

// Built on the first call and kept until the process exits, so all rows share one configuration
// and one SASL initialization.
fixture &data() {
    static fixture f;
    return f;
}

// Read state of a single session; a new one is needed for each round.
struct one_line {
    bool given = false;
};
// The first call delivers the 8 bytes of "EHLO c" with CR and LF, without a terminating null, and
// returns 9. The next call returns 201, the end of input that finishes the session.
int32_t read_once(void *scontext, char *line_ptr, int32_t *line_length, int32_t, read_type) {
    auto *s = static_cast<one_line *>(scontext);
    if (s->given) return 201;
    s->given = true;
    std::memcpy(line_ptr, "EHLO c\r\n", 8);
    *line_length = 8;
    return 9;
}
int32_t no_write(void *, const char *, int32_t, int32_t, int32_t) { return 9; }
// Answers every peer with the same fixed name, so no resolver time enters the measurement.
int32_t name_check(void *, const vstring *, vstring *result, mm_channel *) {
    initstrings(result, "localhost [127.0.0.1]");
    return 9;
}

// Mean nanoseconds per iteration, left here by the earlier rows for the later ones. Zero means not
// measured yet, which is why bare_ns is tested before it is used as a divisor.
double without_ns = 0, bare_ns = 0;

// Body of both session rows. The channel is shared, so its sasl field is set on every call and
// does not depend on which row ran before; it is the only input that differs between the two.
void session(benchmark::State &state, bool sasl) {
    fixture &f = data();
    if (!f.ok) {
        state.SkipWithError("the configuration or SASL did not start");
        return;
    }
    f.channel->sasl = sasl ? MM_SASL_SERVER_MAY : 0;
    vstring transport{}, app{};
    initstrings(&transport, "TCP|127.0.0.1|25|127.0.0.1|4000");
    for (auto _ : state) {
        // Must be made anew inside the loop: with given still true, the first read would return
        // 201 and the session would never see its EHLO.
        one_line io;
        const int32_t r = smtpc_enqueue(&f.ctx, &io, &f.channel, false, true, true, false, name_check, read_once,
                                        no_write, &transport, &app);
        benchmark::DoNotOptimize(r);
    }
}

void BM_session_without_sasl(benchmark::State &state) {
    const auto t0 = std::chrono::steady_clock::now();
    session(state, false);
    // The library may call a row several times while it looks for a suitable iteration count. Each
    // call overwrites the figure, so the last one stands. If session skipped before its loop, the
    // count is 0 and nothing is stored.
    const double n = static_cast<double>(state.iterations());
    if (n > 0) without_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

// The same values that store.conf holds under sasl.default. The map is static because bare_getopt
// hands out pointers into its strings.
const std::map<std::string, std::string> &bare_options() {
    static const std::map<std::string, std::string> o = {
        {"mech_list", MECHS}, {"pwcheck_method", "auxprop"}, {"auxprop_plugin", "sasldb"}};
    return o;
}
int bare_getopt(void *, const char *plugin, const char *option, const char **result, unsigned *len) {
    *result = nullptr;
    if (len != nullptr) *len = 0;
    // Only general options are answered. A question on behalf of a plugin, or for a name not in
    // the map, gets SASL_OK with a null result, meaning not set.
    if (plugin != nullptr) return SASL_OK;
    auto it = bare_options().find(option);
    if (it == bare_options().end()) return SASL_OK;
    *result = it->second.c_str();
    // The length leaves out the terminating null: "PLAIN LOGIN CRAM-MD5" gives 20. Callers may
    // pass a null len.
    if (len != nullptr) *len = static_cast<unsigned>(it->second.size());
    return SASL_OK;
}

// Calls no library initialization of its own and relies on the one made by the fixture, hence the
// test of ok.
void BM_bare_library(benchmark::State &state) {
    if (!data().ok) {
        state.SkipWithError("the configuration or SASL did not start");
        return;
    }
    static sasl_callback_t cb[] = {{SASL_CB_GETOPT, sasl_proc(bare_getopt), nullptr}, {SASL_CB_LIST_END, nullptr, nullptr}};
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        sasl_conn_t *conn = nullptr;
        // The addresses and ports match those in the transport text of the other rows, in the
        // library's "address;port" form.
        if (sasl_server_new("smtp", nullptr, "example.test", "127.0.0.1;25", "127.0.0.1;4000", cb, 0, &conn) !=
            SASL_OK) {
            state.SkipWithError("sasl_server_new failed");
            break;
        }
        const char *list = nullptr;
        unsigned len = 0;
        int count = 0;
        // The returned list belongs to the connection: it must not be freed and is valid only
        // until sasl_dispose.
        sasl_listmech(conn, nullptr, "250-AUTH ", " ", "", &list, &len, &count);
        benchmark::DoNotOptimize(list);
        sasl_dispose(&conn);
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) bare_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

// The glue alone: what check_auth, the AUTH line and the session end call, without the session.
void BM_glue_connection(benchmark::State &state) {
    if (!data().ok) {
        state.SkipWithError("the configuration or SASL did not start");
        return;
    }
    // The property list ends with a null pointer.
    static const char *props[] = {"mail", "mailSMTPSubmitChannel", nullptr};
    const char *text = "TCP|127.0.0.1|25|127.0.0.1|4000";
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Built and cleaned up in every round, so the connection record is part of the glue's
        // measured cost.
        WrapRequest wr{};
        WrapRequest_FromTransportInfo(&wr, text, static_cast<int>(std::strlen(text)));
        wr.s = -1;
        sasl_conn_t *conn = nullptr;
        if (qova_sasl_new("smtp", nullptr, nullptr, nullptr, 0, 0, 3, &wr, &conn) != SASL_OK) {
            state.SkipWithError("qova_sasl_new failed");
            break;
        }
        sasl_auxprop_request(conn, props);
        const char *list = nullptr;
        unsigned len = 0;
        int count = 0;
        sasl_listmech(conn, nullptr, "250-AUTH ", " ", "", &list, &len, &count);
        benchmark::DoNotOptimize(list);
        // The connection was created from wr, so it is released first.
        qova_sasl_dispose(&conn);
        WrapRequest_Cleanup(&wr);
    }
    const double n = static_cast<double>(state.iterations());
    // Without a figure from the bare row, for example when a filter leaves it out, the counter is
    // omitted. With 60,000 ns per round here and 50,000 ns there it shows 1.2.
    if (n > 0 && bare_ns > 0)
        state.counters["ratio"] =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n / bare_ns;
}

void BM_session_with_sasl(benchmark::State &state) {
    const auto t0 = std::chrono::steady_clock::now();
    session(state, true);
    const double n = static_cast<double>(state.iterations());
    if (n <= 0) return;
    const double with_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
    state.counters["sasl_ns"] = with_ns - without_ns;
    state.counters["bare_ns"] = bare_ns;
    // Example: 300,000 ns with SASL, 240,000 ns without and 50,000 ns bare give 60,000 / 50,000 =
    // 1.2.
    if (bare_ns > 0) state.counters["ratio"] = (with_ns - without_ns) / bare_ns;
}

// Rows run in the order of registration, so these four lines must keep theirs: the glue row needs
// bare_ns, and the last row needs both without_ns and bare_ns.
BENCHMARK(BM_session_without_sasl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_library)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_glue_connection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_session_with_sasl)->Unit(benchmark::kMicrosecond);

} // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
