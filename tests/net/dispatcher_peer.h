/* dispatcher_peer.h - the test dispatcher (tests/peers/test_dispatcher.py) as a child
 * process driven through its standard input and output, and a fixture whose table
 * directory (and so the link's instance name) stays the same for the whole test process,
 * since the library computes the instance name once.
 */
#ifndef ORVE_TEST_NET_DISPATCHER_PEER_H
#define ORVE_TEST_NET_DISPATCHER_PEER_H

#include "support/peer_process.h"
#include "support/tailor_fixture.h"

#include "net/dispatcher_link.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orve_test {

inline const std::string &dispatcher_table_dir() {
    struct suite {
        std::string base = make_suite_dir("dt"), dir = base + "/config";
        suite() { mkdir(dir.c_str(), 0700); }
        ~suite() { remove_tree(base); }
    };
    static const suite s;
    return s.dir;
}

// True when a user other than the owner can run the peer script: every directory above it
// searchable by others and the script readable by them (a checkout made by mktemp -d is not).
inline bool peer_script_world_readable() {
    const std::string script = ORVE_PEERS "/test_dispatcher.py";
    struct stat st {};
    if (stat(script.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
    for (std::string dir = script.substr(0, script.rfind('/')); !dir.empty(); dir = dir.substr(0, dir.rfind('/')))
        if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    return true;
}

class dispatcher_peer {
  public:
    // Runs the peer for `instance`; as `run_as_uid` when that is not -1 (a forked root);
    // `options` are its command-line mode's (--service, --ports, --tls-ports).
    explicit dispatcher_peer(const std::string &instance, int run_as_uid = -1,
                             const std::vector<std::string> &options = {}) {
        // The peer may have ended by the time it is told to quit (a test whose client refuses
        // it closes the connection at once): writing to its pipe then must fail with EPIPE,
        // not end the test program with SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (run_as_uid >= 0) {
                if (setgid(static_cast<gid_t>(run_as_uid)) != 0 ||
                    setuid(static_cast<uid_t>(run_as_uid)) != 0)
                    _exit(126);
            }
            std::vector<const char *> argv{"python3", ORVE_PEERS "/test_dispatcher.py",
                                           instance.c_str()};
            for (const std::string &o : options) argv.push_back(o.c_str());
            argv.push_back(nullptr);
            execv("/usr/bin/python3", const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // Command-line mode reports its ports before "ready".
        for (ready_ = line(10000); ready_.rfind("listening ", 0) == 0; ready_ = line(10000))
            ports_.push_back(std::stoi(ready_.substr(10)));
    }
    ~dispatcher_peer() {
        if (to_ >= 0) {
            say("quit");
            close(to_);
        }
        if (pid_ > 0) {
            for (int i = 0; i < 300; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(10000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (from_ >= 0) close(from_);
    }
    bool ready() const { return ready_.rfind("ready ", 0) == 0; }
    // The TCP ports of command-line mode, in the order given.
    const std::vector<int> &ports() const { return ports_; }
    void say(const std::string &command) {
        const std::string l = command + "\n";
        if (write(to_, l.data(), l.size()) < 0) return;
    }
    // The next line of the peer (lines passed over by expect first), or "" after ms
    // milliseconds.
    std::string line(int ms = 5000) {
        if (!skipped_.empty()) {
            std::string l = skipped_.front();
            skipped_.pop_front();
            return l;
        }
        return fresh_line(ms);
    }
    std::string fresh_line(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t nl = buffered_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char b[4096];
            const ssize_t n = read(from_, b, sizeof b);
            if (n <= 0) return "";
            buffered_.append(b, static_cast<size_t>(n));
        }
    }
    // The next line starting with `prefix`, or ""; the lines passed over stay for line()
    // and later expects.
    std::string expect(const std::string &prefix, int ms = 5000) {
        for (auto it = skipped_.begin(); it != skipped_.end(); ++it)
            if (it->rfind(prefix, 0) == 0) {
                std::string l = *it;
                skipped_.erase(it);
                return l;
            }
        for (;;) {
            std::string l = fresh_line(ms);
            if (l.empty() || l.rfind(prefix, 0) == 0) return l;
            skipped_.push_back(l);
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string ready_, buffered_;
    std::vector<int> ports_;
    std::deque<std::string> skipped_;
};

// Every test of the process sees the same table directory.
class DispatcherTest : public TailorTest {
  protected:
    void SetUp() override {
        TailorTest::SetUp();
        write_tailor({"ORVE_TABLE=" + dispatcher_table_dir()});
        drop_tailor();
    }
    static std::string instance() { return get_instance_name(); }
};

inline std::string hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<const unsigned char *>(p)[i];
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

} // namespace orve_test

#endif
