/* wqx_bench.cpp - the socket layer's read path and the TLS handshake of the transport.
 *
 * recv_lines: 64 MB of text lines sent over a loopback TCP connection, read by wqx_recv in
 * 4 KB buffers and split at LF, beside the same bytes read by a plain blocking read loop with
 * the same split, in the same run (the ratio of the two byte rates is the figure).
 * tls_accept: server handshakes of wqx_tls_accept (then wqx_close) beside a bare SSL_accept
 * loop on the same SSL_CTX (same certificate), both against one in-process SSL_connect client
 * that offers one cipher suite; full handshakes (no session reuse).
 * On a busy machine run with --benchmark_enable_random_interleaving=true and repetitions, so
 * that load drifts hit both sides alike. `wqx_bench --serve-tls PORT` serves handshakes for
 * bench/tls_s_time.sh.
 */
#include "os/configmsg.h"
#include "net/wqx_socket.h"
#include "net/wqx_tls.h"
#include "platform/asock.h"

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t TOTAL_BYTES = 64u << 20;
constexpr size_t READ_BUFFER = 4096;
constexpr size_t LINE = 78; // 77 characters and the LF

int loopback_listener(int *port) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 64) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &n) != 0)
        abort();
    *port = ntohs(a.sin_port);
    return l;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Sends TOTAL_BYTES of lines on the next connection accepted by `l`, then closes it.
std::thread writer(int l) {
    return std::thread([l] {
        static const std::string block = [] {
            std::string b;
            while (b.size() + LINE <= 65536) b += std::string(LINE - 1, 'm') + "\n";
            return b;
        }();
        const int s = accept(l, nullptr, nullptr);
        size_t sent = 0;
        while (sent < TOTAL_BYTES) {
            const size_t n = TOTAL_BYTES - sent < block.size() ? TOTAL_BYTES - sent : block.size();
            const ssize_t w = write(s, block.data(), n);
            if (w <= 0) break;
            sent += static_cast<size_t>(w);
        }
        close(s);
    });
}

// Counts the lines in a buffer (the split that both readers do).
size_t split_lines(const char *p, size_t n) {
    size_t lines = 0;
    const char *end = p + n;
    while (const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))) {
        ++lines;
        p = lf + 1;
    }
    return lines;
}

void BM_recv_lines_wqx(benchmark::State &state) {
    int port = 0;
    const int l = loopback_listener(&port);
    size_t lines = 0;
    for (auto _ : state) {
        std::thread w = writer(l);
        const int sd = wqx_socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback(port);
        wqx_connect(sd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        wqx_set_timeout(sd, 30);
        char buf[READ_BUFFER];
        long n;
        size_t got = 0;
        while ((n = wqx_recv(sd, buf, sizeof buf, 0)) > 0) {
            got += static_cast<size_t>(n);
            lines += split_lines(buf, static_cast<size_t>(n));
        }
        wqx_close(sd);
        w.join();
        if (got != TOTAL_BYTES) state.SkipWithError("short read");
    }
    close(l);
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL_BYTES));
}
BENCHMARK(BM_recv_lines_wqx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_recv_lines_plain_read(benchmark::State &state) {
    int port = 0;
    const int l = loopback_listener(&port);
    size_t lines = 0;
    for (auto _ : state) {
        std::thread w = writer(l);
        const int sd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback(port);
        connect(sd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        char buf[READ_BUFFER];
        ssize_t n;
        size_t got = 0;
        while ((n = read(sd, buf, sizeof buf)) > 0) {
            got += static_cast<size_t>(n);
            lines += split_lines(buf, static_cast<size_t>(n));
        }
        close(sd);
        w.join();
        if (got != TOTAL_BYTES) state.SkipWithError("short read");
    }
    close(l);
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL_BYTES));
}
BENCHMARK(BM_recv_lines_plain_read)->Unit(benchmark::kMillisecond)->UseRealTime();

// TLS: a server certificate made at start with the openssl program, in a private directory.
struct tls_env {
    std::string dir;
    bool ready = false;
    SSL_CTX *client = nullptr;
    tls_env() {
        char tmpl[] = "/tmp/wqx_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-keyout " + dir + "/server.key -out " + dir + "/server.pem "
                                "-subj /CN=mail.test -days 2 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        write(dir + "/store.conf", "tls.smtp.certificate = " + dir + "/server.pem\n" +
                                       "tls.smtp.key = " + dir + "/server.key\n");
        write(dir + "/tailor", "ORVE_CONFIG_STORE=" + dir + "/store.conf\n");
        setenv("ORVE_TAILOR", (dir + "/tailor").c_str(), 1);
        if (wqx_tls_init() != 0) return;
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(client, "TLS_AES_128_GCM_SHA256");
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
        ready = true;
    }
    ~tls_env() {
        if (client != nullptr) SSL_CTX_free(client);
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    static void write(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        if (f == nullptr) return;
        fputs(text.c_str(), f);
        fclose(f);
    }
};

tls_env &tls() {
    static tls_env e;
    return e;
}

// Handshakes with the server on `port` until `stop`: connect, SSL_connect, close.
std::thread handshaker(int port, std::atomic<bool> *stop) {
    return std::thread([port, stop] {
        while (!stop->load()) {
            const int c = socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in a = loopback(port);
            if (connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
                close(c);
                break;
            }
            SSL *ssl = SSL_new(tls().client);
            SSL_set_fd(ssl, c);
            if (SSL_connect(ssl) == 1) {
                // Read to the server's close_notify (its session tickets come first).
                char b;
                SSL_read(ssl, &b, 1);
            }
            SSL_free(ssl);
            close(c);
        }
    });
}

template <class Serve> void handshakes(benchmark::State &state, Serve serve) {
    if (!tls().ready) {
        state.SkipWithError("no TLS set-up (openssl program or store)");
        return;
    }
    int port = 0;
    const int l = loopback_listener(&port);
    std::atomic<bool> stop{false};
    std::thread client = handshaker(port, &stop);
    long ok = 0;
    for (auto _ : state) ok += serve(l);
    stop = true;
    close(l); // a connection still in the backlog is reset, which ends the client
    client.join();
    if (ok != static_cast<long>(state.iterations())) state.SkipWithError("failed handshakes");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_tls_accept_wqx(benchmark::State &state) {
    handshakes(state, [](int l) {
        const int s = wqx_accept(l, nullptr, nullptr);
        wqx_set_timeout(s, 10);
        const int r = wqx_tls_accept(s);
        wqx_close(s);
        return r == 0 ? 1 : 0;
    });
}
BENCHMARK(BM_tls_accept_wqx)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_tls_accept_bare_SSL_accept(benchmark::State &state) {
    SSL_CTX *ctx = tls().ready ? asock_model_context(PR_fd_model) : nullptr;
    handshakes(state, [ctx](int l) {
        const int s = accept(l, nullptr, nullptr);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, s);
        // As the transport does: the client is asked for a certificate, not required to send one.
        SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, [](int, X509_STORE_CTX *) { return 1; });
        const int r = SSL_accept(ssl);
        if (r == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        close(s);
        return r == 1 ? 1 : 0;
    });
}
BENCHMARK(BM_tls_accept_bare_SSL_accept)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Serves TLS handshakes on 127.0.0.1:port for `openssl s_time` (bench/tls_s_time.sh): the
// tailor file named by ORVE_TAILOR gives the store with the certificate.
int serve_tls(int port) {
    if (wqx_tls_init() != 0) {
        std::fprintf(stderr, "TLS set-up failed\n");
        return 1;
    }
    const int l = wqx_socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    wqx_setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = loopback(port);
    if (wqx_bind(l, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || wqx_listen(l, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    for (;;) {
        const int s = wqx_accept(l, nullptr, nullptr);
        if (s < 0) continue;
        wqx_set_timeout(s, 10);
        wqx_tls_accept(s);
        wqx_close(s);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve-tls") == 0) return serve_tls(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
