/* jbc_support.h - the job-controller test double and a fixture around the client.
 *
 * jbc_peer runs tests/peers/jbc_peer.py with a secret and a list of reply rules (JSON text),
 * reads its ports, sends it commands, and reads back what it received: the lines of every
 * TCP connection and the decoded datagrams.
 * JbcTest: a tailor file naming the test's own table directory, a queue prefix, a recorded
 * sleep routine (every wait between tries is kept, none is slept), and a client returned to
 * its unconfigured state before and after every test.
 */
#ifndef ORVE_TESTS_NET_JBC_SUPPORT_H
#define ORVE_TESTS_NET_JBC_SUPPORT_H

#include "support/tailor_fixture.h"

#include "net/jbc.h"

#include <mutex>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <vector>

namespace jbc_test {

constexpr char QUEUE_PREFIX[] = "/var/qova/queue/";

struct received {
    int conn;
    int login; // 1 good digest, 0 bad, -1 not a login
    std::string line;
};

struct datagram {
    int size;
    int32_t field[9];
    std::string chancode, start_time, strings;
};

inline std::string unhex(const std::string &h) {
    std::string out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

class jbc_peer {
  public:
    jbc_peer(const std::string &dir, const std::string &secret, const std::string &rules) {
        log_ = dir + "/peer.log";
        const std::string rules_path = dir + "/rules.json";
        orve_test::write_file(rules_path, rules);
        orve_test::write_file(log_, "");
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string script = std::string(ORVE_PEERS) + "/jbc_peer.py";
            execl(ORVE_PYTHON, "python3", script.c_str(), secret.c_str(), log_.c_str(),
                  rules_path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        std::istringstream ready(read_line());
        std::string word;
        ready >> word >> port >> udp_port;
        if (word != "READY") port = udp_port = 0;
    }
    ~jbc_peer() { stop(); }
    bool ok() const { return port > 0; }
    // Sends a command and waits for its acknowledgement.
    void command(const std::string &c) {
        const std::string line = c + "\n";
        if (write(to_, line.data(), line.size()) < 0) return;
        read_line();
    }
    void stop() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    std::vector<received> lines() const {
        std::vector<received> out;
        std::istringstream in(orve_test::read_file(log_));
        std::string kind;
        while (in >> kind) {
            if (kind == "T") {
                received r;
                std::string login, hex;
                in >> r.conn >> login >> hex;
                r.login = login == "-" ? -1 : std::stoi(login);
                r.line = unhex(hex);
                out.push_back(r);
            } else {
                std::string rest;
                std::getline(in, rest);
            }
        }
        return out;
    }
    // Request lines only (logins left out).
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto &r : lines())
            if (r.login < 0) out.push_back(r.line);
        return out;
    }
    // The request lines once at least `n` have arrived (or after about two seconds).
    std::vector<std::string> requests_after(size_t n) const {
        for (int i = 0; i < 200; ++i) {
            auto r = requests();
            if (r.size() >= n) return r;
            usleep(10000);
        }
        return requests();
    }
    std::vector<datagram> datagrams_after(size_t n) const {
        for (int i = 0; i < 200; ++i) {
            auto d = datagrams();
            if (d.size() >= n) return d;
            usleep(10000);
        }
        return datagrams();
    }
    std::vector<datagram> datagrams() const {
        std::vector<datagram> out;
        std::istringstream in(orve_test::read_file(log_));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("U ", 0) != 0) continue;
            std::istringstream f(line.substr(2));
            datagram d{};
            std::string c, s, t;
            f >> d.size;
            for (int &v : d.field) f >> v;
            f >> c >> s >> t;
            d.chancode = unhex(c);
            d.start_time = unhex(s);
            d.strings = unhex(t);
            out.push_back(d);
        }
        return out;
    }

    int port = 0;
    int udp_port = 0;

  private:
    std::string read_line() {
        std::string s;
        char c = 0;
        while (read(from_, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string log_;
};

// The waits between tries, in hundredths, as the client asked for them.
inline std::mutex sleeps_mutex;
inline std::vector<int> sleeps;
inline void record_sleep(int hundredths) {
    std::lock_guard<std::mutex> g(sleeps_mutex);
    sleeps.push_back(hundredths);
}

class JbcTest : public orve_test::TailorTest {
  public:
    static std::string queue_path(const std::string &chan, int subdir, const std::string &name) {
        char sub[8];
        snprintf(sub, sizeof sub, "%03d", subdir);
        return std::string(QUEUE_PREFIX) + chan + "/" + sub + "/" + name;
    }

  protected:
    void SetUp() override {
        TailorTest::SetUp();
        FAT_WellDone();
        sleeps.clear();
        os_environment.centi_sleep_routine = record_sleep;
        tailor({});
    }
    void TearDown() override {
        FAT_WellDone();
        TailorTest::TearDown();
    }
    void tailor(const std::vector<std::string> &extra) {
        std::vector<std::string> lines = {"ORVE_TABLE=" + dir_ + "/",
                                          std::string("ORVE_QUEUE=") + QUEUE_PREFIX};
        lines.insert(lines.end(), extra.begin(), extra.end());
        write_tailor(lines);
        drop_tailor();
    }
    // Writes job_controller.cnf pointing at the peer.
    void config(int port, const std::string &secret, const std::string &more = "") {
        orve_test::write_file(path("job_controller.cnf"),
                              "tcp_port=" + std::to_string(port) + "\nsecret=" + secret +
                                  "\ntimeout=5\n" + more);
    }
};

} // namespace jbc_test

#endif
