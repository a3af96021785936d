/* jbc_double.h - a job-controller peer for the tests, and the client routines that reach it.
 *
 * jbc_peer: a thread that listens on a free loopback port and speaks the job controller's
 * line protocol as far as the queue cache needs it: each request line (ended by LF) is
 * recorded, and answered with the next scripted reply for its request letter, or, when none
 * is scripted, with the request letter alone (an acknowledgement).
 *
 * use_jbc_client(port): registers client routines with the OS layer that send the requests
 * of the job-controller protocol (A add, F get-with-host, D delete, R reschedule, Q hold,
 * q release) to that port, one connection per request, and map the reply letter to a
 * condition value: the request letter ORVE__OK, 'Z' ORVE__NOCHANNEL, 'X' ORVE__DOK, 'Y'
 * ORVE__DONE, anything else ORVE__NET; a port nobody listens on gives ORVE__NET. The reply
 * of F carries subdir:file:type:recipients:owner:priority:size:creation:last:due:expiry.
 *
 * Threads do not survive fork: start the peer inside the child that uses it.
 */
#ifndef ORVE_TEST_JBC_DOUBLE_H
#define ORVE_TEST_JBC_DOUBLE_H

#include "core/vstring.h"
#include "os/jbcseam.h"
#include "os/queuename.h"

#include <orve/qova_err.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orve_test {

class jbc_peer {
  public:
    jbc_peer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~jbc_peer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // Scripts the reply (without its LF) to the next request with this letter.
    void answer(char letter, const std::string &reply) {
        std::lock_guard<std::mutex> g(m_);
        replies_[letter].push_back(reply);
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string line;
            char ch;
            while (read(c, &ch, 1) == 1 && ch != '\n') line += ch;
            std::string reply;
            {
                std::lock_guard<std::mutex> g(m_);
                requests_.push_back(line);
                char letter = line.empty() ? '?' : line[0];
                auto &q = replies_[letter];
                if (q.empty()) {
                    reply = std::string(1, letter);
                } else {
                    reply = q.front();
                    q.pop_front();
                }
            }
            reply += "\n";
            (void)!write(c, reply.data(), reply.size());
            close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::map<char, std::deque<std::string>> replies_;
    std::vector<std::string> requests_;
};

namespace jbc_client {

inline int &port() {
    static int p = 0;
    return p;
}

// Sends one request line and reads the reply line; false when the peer cannot be reached.
inline bool converse(const std::string &request, std::string *reply) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port()));
    bool ok = port() > 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    reply->clear();
    char ch;
    while (ok && read(s, &ch, 1) == 1 && ch != '\n') *reply += ch;
    close(s);
    return ok && !reply->empty();
}

inline int status_of(char request, const std::string &reply) {
    if (reply[0] == request) return ORVE__OK;
    switch (reply[0]) {
    case 'Z':
        return ORVE__NOCHANNEL;
    case 'X':
        return ORVE__DOK;
    case 'Y':
        return ORVE__DONE;
    default:
        return ORVE__NET;
    }
}

inline std::string text(const char *p, int n) {
    if (p == nullptr || n == 0) return " ";
    return n < 0 ? std::string(p) : std::string(p, static_cast<size_t>(n));
}

inline int simple(char letter, const std::string &rest) {
    std::string reply;
    if (!converse(std::string(1, letter) + ":" + rest + "\n", &reply)) return ORVE__NET;
    return status_of(letter, reply);
}

// The channel, subdirectory and file name of a full path.
inline std::string split(const char *path, int len) {
    vstring full, name;
    initstring(&full, path, len < 0 ? static_cast<int32_t>(std::strlen(path)) : len);
    char chan[32];
    int32_t subdir = -1;
    os_filename_to_channel(&full, &name, chan, &subdir);
    int cl = 0;
    while (cl < 32 && chan[cl] != ' ') ++cl;
    return std::string(chan, static_cast<size_t>(cl)) + ":" + std::to_string(subdir) + ":" +
           std::string(name.body, static_cast<size_t>(name.length));
}

inline int add(const char *fullname, int fullnamelen, const char *host, int hostlen, int recipients,
               const char *owner, int ownerlen, int priority, int bytecount,
               os_system_time aftertime, os_system_time expiry, const char *afterstr) {
    std::string line = split(fullname, fullnamelen) + ":" + text(host, hostlen) + ":" +
                       std::to_string(recipients) + ":" + text(owner, ownerlen) + ":" +
                       std::to_string(priority) + ":" + std::to_string(bytecount) + ":" +
                       std::to_string(expiry);
    if (aftertime != 0)
        line += ":" + std::to_string(aftertime);
    else if (afterstr != nullptr)
        line += ":+" + std::string(afterstr);
    return simple('A', line);
}

inline int get_with_host(const char *chan, int chanlen, const char *hostname, int hostlen,
                         int *subdir, char *filename, int *filelen, int maxfilelen, char *fullname,
                         int *fulllen, int maxfulllen, int *queuetype, int *recipients, char *owner,
                         int *ownerlen, int maxownerlen, int *priority, int *bytecount,
                         os_system_time *creation, os_system_time *last_try,
                         os_system_time *due_date, os_system_time *expiry) {
    const char wait = *queuetype == 2 ? 'D' : 'N';
    std::string c = text(chan, chanlen);
    std::string reply;
    if (!converse("F:" + c + ":" + text(hostname, hostlen) + ":" + wait + "\n", &reply))
        return ORVE__NET;
    int st = status_of('F', reply);
    if (st != ORVE__OK) return st;
    std::vector<std::string> f;
    size_t at = 2;
    while (at <= reply.size()) {
        size_t colon = reply.find(':', at);
        if (colon == std::string::npos) colon = reply.size();
        f.push_back(reply.substr(at, colon - at));
        at = colon + 1;
    }
    if (f.size() < 11) return ORVE__EOF;
    int sd = std::atoi(f[0].c_str());
    if (subdir) *subdir = sd;
    if (filename && maxfilelen > 1) {
        std::snprintf(filename, static_cast<size_t>(maxfilelen), "%s", f[1].c_str());
        if (filelen) *filelen = static_cast<int>(std::strlen(filename));
    }
    if (fullname &&
        os_channel_to_filename(fullname, fulllen, maxfulllen, c.data(), static_cast<int>(c.size()),
                               sd, f[1].data(), static_cast<int>(f[1].size())) != 0)
        return ORVE__NET;
    *queuetype = f[2] == "D" ? 2 : 1;
    if (recipients) *recipients = std::atoi(f[3].c_str());
    if (owner && maxownerlen > 1) {
        std::snprintf(owner, static_cast<size_t>(maxownerlen), "%s", f[4].c_str());
        if (ownerlen) *ownerlen = static_cast<int>(std::strlen(owner));
    }
    if (priority) *priority = std::atoi(f[5].c_str());
    if (bytecount) *bytecount = std::atoi(f[6].c_str());
    os_system_time *t[] = {creation, last_try, due_date, expiry};
    for (int i = 0; i < 4; ++i)
        if (t[i]) *t[i] = static_cast<os_system_time>(std::strtoul(f[7 + i].c_str(), nullptr, 10));
    return ORVE__OK;
}

inline int delete_file(const char *fullname, int fullnamelen) {
    return simple('D', split(fullname, fullnamelen));
}

inline int reschedule(const vstring *oldfile, const vstring *newfile, int recipient_count,
                      int priority, os_system_time due_date) {
    std::string o = split(oldfile->body, oldfile->length);
    std::string n = split(newfile->body, newfile->length);
    return simple('R', o + ":" + n.substr(n.rfind(':') + 1) + ":" +
                           std::to_string(recipient_count) + ":" + std::to_string(priority) + ":" +
                           std::to_string(due_date) + ":0");
}

inline int hold(const char *chan, int chanlen) {
    return simple('Q', text(chan, chanlen).substr(0, 40));
}
inline int release(const char *chan, int chanlen) {
    return simple('q', text(chan, chanlen).substr(0, 40));
}

} // namespace jbc_client

// Registers the client routines, talking to `port` (0: nobody listens).
inline void use_jbc_client(int port) {
    jbc_client::port() = port;
    os_jbc_routines r{jbc_client::add,        jbc_client::get_with_host, jbc_client::delete_file,
                      jbc_client::reschedule, jbc_client::hold,          jbc_client::release};
    os_set_jbc_routines(&r);
}

} // namespace orve_test

#endif
