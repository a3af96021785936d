// road_fixture.h - the mail road of the example on the sample configuration (examples/config)
// for the road tests: the library's SMTP server on loopback (in this process or a child of its
// own), the queue of tcp_relay, and the SMTP client delivering to Postfix's smtp-sink (or to a
// peer of the test's own), with the helpers that count what each end holds.
#ifndef ORVE_TEST_ROAD_FIXTURE_H
#define ORVE_TEST_ROAD_FIXTURE_H

#include "example_common.h"

#include "config/channel.h"
#include "core/vstring.h"
#include "rewrite/hostlookup.h"
#include "smtp/client.h"
#include "smtp/server_session.h"
#include "smtp/smtp_context.h"
#include "smtp/smtp_io.h"
#include "support/memory_watch.h"
#include "support/orve_test.h"
#include "support/peer_process.h"
#include "support/smtp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace road_test {

// A raw TCP peer on loopback, for the dialogues that the well-behaved tools do not speak.
class raw_client {
  public:
    explicit raw_client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) close();
    }
    // Takes over a connected socket.
    enum adopt_tag { adopt };
    raw_client(int sd, adopt_tag) : fd_(sd) {}
    ~raw_client() { close(); }
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // All the bytes, or false when the peer has gone.
    bool send(const std::string &bytes) {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // One whole reply (its lines up to the one with a blank after the code), "" when the peer
    // closes or nothing complete comes within ms.
    std::string reply(int ms = 10000) {
        for (;;) {
            size_t start = 0;
            for (size_t end; (end = buffered_.find('\n', start)) != std::string::npos; start = end + 1)
                if (end - start >= 4 && buffered_[start + 3] != '-') {
                    std::string r = buffered_.substr(0, end + 1);
                    buffered_.erase(0, end + 1);
                    return r;
                }
            if (!fill(ms)) return "";
        }
    }
    // One line with its line end, "" when the peer closes or none comes within ms.
    std::string line(int ms = 10000) {
        for (;;) {
            const size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string l = buffered_.substr(0, end + 1);
                buffered_.erase(0, end + 1);
                return l;
            }
            if (!fill(ms)) return "";
        }
    }
    bool closed() const { return closed_ || fd_ < 0; }
    // Every byte read so far.
    const std::string &received() const { return received_; }
    // What the peer sends until it closes (or ms pass); true when it closed.
    bool until_closed(int ms, std::string *got = nullptr) {
        while (fill(ms)) {
        }
        if (got != nullptr) *got = buffered_;
        return closed_;
    }

  private:
    bool fill(int ms) {
        if (fd_ < 0 || closed_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffered_.append(buf, static_cast<size_t>(n));
        received_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool closed_ = false;
    std::string buffered_, received_;
};

// A process's open descriptors, threads and resident KiB, from /proc (0: this process).
inline std::string proc_dir(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }
inline size_t entries_of(const std::string &dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}
inline size_t open_descriptors(pid_t pid = 0) { return entries_of(proc_dir(pid) + "/fd"); }
inline size_t thread_count(pid_t pid = 0) { return entries_of(proc_dir(pid) + "/task"); }
using orve_test::resident_kib;

// A count from the environment (the long forms of the tests), else the quick form's.
inline int count_from_env(const char *name, int quick) {
    const char *v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : quick;
}

inline std::string padded(const char *name) {
    std::string s = name;
    s.resize(sizeof(ch_chancode), ' ');
    return s;
}

class RoadTest : public orve_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        swaks_ = orve_test::find_program("swaks");
        sink_ = orve_test::find_program("smtp-sink");
        if (swaks_.empty() || sink_.empty()) GTEST_SKIP() << "swaks or smtp-sink is not installed";
        ASSERT_TRUE(::write_tailor(dir_.c_str()));
        // Sessions run on threads of their own: the shared tables need real locks, made before
        // the configuration creates its mutexes.
        orve_test::install_pthread_hooks();
        hooks_ = true;
        ASSERT_TRUE(QOVAinitialize(0) & 1);
        initialized_ = true;
        saved_env_ = smtp_environment;
        smtp_environment.max_packet_size = SMTP_PACKET_MAX;
        smtp_environment.max_line_length = SMTP_DATA_LINE_MAX;
        inbound_ = mm_lookup_channel(padded("tcp_local").c_str());
        ASSERT_NE(inbound_, nullptr);
        smtpc_init(&server_, "tcp_local", 0);
        initstrings(&server_->smtp_banner_host, "local.example");
        suite_ = orve_test::make_suite_dir("road");
        chmod(suite_.c_str(), 0777); // the sink runs as nobody when we are root
        orve_test::write_file(path("message.eml"), "From: amy@local.example\nSubject: road\n\nHello Bob.");
    }
    void TearDown() override {
        if (sink_pid_ > 0) orve_test::stop_process(sink_pid_);
        if (server_ != nullptr) smtpc_end(&server_);
        if (initialized_) {
            smtp_environment = saved_env_;
            QOVAdone();
        }
        if (!suite_.empty()) orve_test::remove_tree(suite_);
        if (hooks_) orve_test::remove_mutex_hooks();
        TempDirTest::TearDown();
    }

    // One swaks session to the library's server from amy@local.example; swaks's output.
    std::string send(const std::string &to) {
        orve_test::smtp_listener listener(server_, &inbound_);
        std::string out;
        orve_test::run_command({swaks_, "--server", "127.0.0.1:" + std::to_string(listener.port()), "--helo",
                                "client.example", "--from", "amy@local.example", "--to", to, "--data",
                                "@" + path("message.eml")},
                               &out);
        listener.stop();
        return out;
    }

    // smtp-sink on a free port with the options; false when it does not come up.
    bool start_sink(const std::vector<std::string> &options) {
        if (sink_pid_ > 0) orve_test::stop_process(sink_pid_);
        sink_pid_ = orve_test::start_smtp_sink(sink_, options, suite_ + "/dump", "127.0.0.1", suite_ + "/sink.log",
                                               &sink_port_);
        return sink_pid_ > 0;
    }

    // One run of tcp_relay's program: every queued file to the sink; the result of each call
    // until the queue is found empty. `tune` may change the client's context first.
    std::vector<rp_replyval> deliver(const std::function<void(smtp_context *)> &tune = nullptr) {
        if (!channel_program_) {
            EXPECT_TRUE(QOVAinitialize(1) & 1);
            channel_program_ = true;
        }
        mm_channel *channel = mm_lookup_channel(padded("tcp_relay").c_str());
        smtp_context *ctx = nullptr;
        smtpc_init(&ctx, "tcp_relay", 1);
        initstrings(&ctx->smtp_routing_system, "[127.0.0.1]");
        ctx->smtp_port = sink_port_;
        if (tune) tune(ctx);
        void *handle = SMTP_NO_SCONTEXT;
        std::vector<rp_replyval> results;
        for (int i = 0; i < (1 << 20); ++i) {
            vstring file{};
            const rp_replyval r = smtpc_dequeue(&ctx, &handle, &channel, &file, false, 0, true, false, smtp_wqx_getmx,
                                                smtp_wqx_open, smtp_wqx_close, smtp_wqx_read, smtp_wqx_write);
            results.push_back(r);
            if (r == SMTP_NOOP) break;
        }
        smtpc_end(&ctx);
        return results;
    }

    std::vector<std::string> queued(const char *channel) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(path(std::string("queue/") + channel), ec))
            names.push_back(e.path().string());
        return names;
    }
    std::string dumped() const {
        std::string s;
        orve_test::wait_until([&] {
            s = orve_test::read_file(suite_ + "/dump");
            return !s.empty();
        }, 2000);
        return s;
    }
    std::string message_log() const { return orve_test::read_file(path("log/mail.log")); }

    // Files of the channel's queue whose names end in the suffix (".00" for a complete message
    // file, ".TMP" for one being written).
    size_t queued_with(const char *channel, const std::string &suffix) const {
        size_t n = 0;
        for (const std::string &f : queued(channel))
            if (f.size() >= suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
        return n;
    }

    // The Message-id of each message in the sink's dump, with the number of times it came; waits
    // until there are at least `expected` of them or ms have passed.
    std::map<std::string, int> sink_message_ids(size_t expected, int ms = 10000) const {
        std::map<std::string, int> seen;
        orve_test::wait_until([&] {
            const std::string d = orve_test::read_file(suite_ + "/dump");
            seen.clear();
            for (size_t at = d.find("\nMessage-"); at != std::string::npos; at = d.find("\nMessage-", at + 1)) {
                const size_t open = at + 9;
                if (open + 2 >= d.size() || (d[open] | 0x20) != 'i' || (d[open + 1] | 0x20) != 'd' || d[open + 2] != ':')
                    continue;
                const size_t lt = d.find_first_not_of(' ', open + 3);
                const size_t gt = lt == std::string::npos ? lt : d.find_first_of(">\r\n", lt);
                if (gt == std::string::npos || d[lt] != '<' || d[gt] != '>') continue;
                ++seen[d.substr(lt, gt + 1 - lt)];
            }
            return seen.size() >= expected;
        }, ms);
        return seen;
    }

    // The library's server in a child process of its own (so that it can be killed): its pid,
    // and its port in *port.
    pid_t start_server_process(int *port) {
        int ports[2];
        if (pipe(ports) != 0) return -1;
        const pid_t server = fork();
        if (server == 0) {
            close(ports[0]);
            orve_test::smtp_listener listener(server_, &inbound_);
            const int p = listener.port();
            if (write(ports[1], &p, sizeof p) != sizeof p) _exit(1);
            for (;;) pause(); // until it is killed
        }
        close(ports[1]);
        *port = 0;
        if (server < 0 || read(ports[0], port, sizeof *port) != static_cast<ssize_t>(sizeof *port)) *port = 0;
        close(ports[0]);
        return server;
    }

    // smtp-source sending `messages` messages of 1 KiB over `sessions` sessions to the port,
    // from amy@local.example to bob@relay.example; its dialogue (-v) goes to the log. Waits
    // for it to end; false when it is not installed or does not end within ms.
    bool smtp_source(int port, int sessions, int messages, const std::string &log, int ms = 60000) {
        const std::string source = orve_test::find_program("smtp-source");
        if (source.empty()) return false;
        const pid_t sender = orve_test::spawn_process({source, "-v", "-s", std::to_string(sessions), "-m",
                                                       std::to_string(messages), "-l", "1024", "-f",
                                                       "amy@local.example", "-t", "bob@relay.example",
                                                       "127.0.0.1:" + std::to_string(port)},
                                                      log);
        if (sender <= 0) return false;
        const bool ended = orve_test::wait_until([&] { return !orve_test::process_alive(sender); }, ms);
        orve_test::stop_process(sender);
        return ended;
    }

    std::string swaks_, sink_, suite_;
    bool initialized_ = false, channel_program_ = false, hooks_ = false;
    smtp_environment_record saved_env_{};
    mm_channel *inbound_ = nullptr;
    smtp_context *server_ = nullptr;
    pid_t sink_pid_ = -1;
    int sink_port_ = 0;
};

} // namespace road_test

#endif
