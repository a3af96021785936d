/* smtp_verify_bench.cpp - VRFY on one session: replies per second for "VRFY root" (a system
 * user), "VRFY nosuchuser" (no alias, no user) and NOOP (the protocol's floor), each sent
 * REQUESTS times one after the other on one connection, to two servers in one run:
 *   Postfix   a private Postfix smtpd with disable_vrfy_command = no, mydestination mx.test and
 *             the password file as local recipient table, error sleeps and junk-command limits
 *             off (root only; skipped otherwise);
 *   Orve      the library's server (the tests' loopback listener), with the verification and
 *             rejection limits raised so that every VRFY is looked up.
 * Every row reports replies per second; the Orve rows add "vs_postfix" (target: at least 1).
 */
#include "smtp_bench_postfix.h"
#include "smtp_bench_setup.h"

#include "support/smtp_listener.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int REQUESTS = 10000;

struct work : smtp_bench::setup {
    std::map<std::string, double> postfix_rate;
    work() : setup("orve_vrfy_bench") {
        if (!error.empty()) return;
        int32_t *opt = ctx->smtp_integer_option_value_table;
        opt[REJECT_RECIPIENTS_PER_TRANSACTION] = opt[ALLOW_RECIPIENTS_PER_TRANSACTION] = SMTP_NO_LIMIT;
        opt[ALLOW_REJECTIONS_BEFORE_DEFERRAL] = SMTP_NO_LIMIT;
        channel->deferralrejectlimit = channel->disconnectrejectlimit = SMTP_NO_LIMIT;
        channel->disconnectbadcommandlimit = SMTP_NO_LIMIT;
    }
};

work &w() {
    static work x;
    return x;
}

// A blocking line client: each call sends one command and reads its whole reply.
struct client {
    int fd = -1;
    std::string buf;
    explicit client(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~client() {
        if (fd >= 0) close(fd);
    }
    // The last line of the next reply; empty when the connection failed.
    std::string reply() {
        for (;;) {
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (line.size() < 4 || line[3] != '-') return line;
            }
            char b[4096];
            const ssize_t n = read(fd, b, sizeof b);
            if (n <= 0) return {};
            buf.append(b, static_cast<size_t>(n));
        }
    }
    std::string command(const std::string &c) {
        const std::string l = c + "\r\n";
        if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
        return reply();
    }
};

// REQUESTS commands on one session; the seconds taken, or a negative value with *error.
double one_session(int port, const std::string &command, const char *expect, std::string *error) {
    client c(port);
    if (c.fd < 0 || c.reply().rfind("220", 0) != 0 || c.command("EHLO bench.example").rfind("250", 0) != 0) {
        *error = "no greeting or EHLO";
        return -1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < REQUESTS; ++i) {
        const std::string r = c.command(command);
        if (r.rfind(expect, 0) != 0) {
            *error = command + " answered \"" + r + "\"";
            return -1;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.command("QUIT");
    return s;
}

struct postfix_instance : smtp_bench::postfix {
    postfix_instance()
        : postfix(w().dir, "disable_vrfy_command = no\nmydestination = mx.test\n"
                           "local_recipient_maps = proxy:unix:passwd.byname\n"
                           "smtpd_error_sleep_time = 0\nsmtpd_soft_error_limit = 1000000\n"
                           "smtpd_hard_error_limit = 1000000\nsmtpd_junk_command_limit = 1000000\n") {}
};

postfix_instance *running_postfix() {
    static postfix_instance pf;
    static bool up = pf.error.empty() && smtp_bench::wait_for_port(pf.port, 10000);
    return up ? &pf : nullptr;
}

void Postfix(benchmark::State &state, const char *command, const char *expect) {
    postfix_instance *pf = running_postfix();
    if (pf == nullptr) return state.SkipWithError("no private Postfix (root and postfix needed)");
    for (auto _ : state) {
        std::string error;
        const double s = one_session(pf->port, command, expect, &error);
        if (s < 0) return state.SkipWithError(("Postfix: " + error).c_str());
        state.SetIterationTime(s);
        state.counters["replies_per_s"] = REQUESTS / s;
        w().postfix_rate[command] = REQUESTS / s;
    }
}

void Orve(benchmark::State &state, const char *command, const char *expect) {
    if (!w().error.empty()) return state.SkipWithError(w().error.c_str());
    for (auto _ : state) {
        orve_test::smtp_listener l(w().ctx, &w().channel);
        std::string error;
        const double s = one_session(l.port(), command, expect, &error);
        l.stop();
        if (s < 0) return state.SkipWithError(("Orve: " + error).c_str());
        state.SetIterationTime(s);
        const double rate = REQUESTS / s;
        state.counters["replies_per_s"] = rate;
        if (w().postfix_rate.count(command) != 0) state.counters["vs_postfix"] = rate / w().postfix_rate[command];
    }
}

BENCHMARK_CAPTURE(Postfix, noop, "NOOP", "250")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Postfix, vrfy_user, "VRFY root", "252")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Postfix, vrfy_unknown, "VRFY nosuchuser", "550")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Orve, noop, "NOOP", "250")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Orve, vrfy_user, "VRFY root", "250")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Orve, vrfy_unknown, "VRFY nosuchuser", "550")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
