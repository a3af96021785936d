// smtp_listener.cpp - see smtp_listener.h.
#include "support/smtp_listener.h"

#include "core/vstring.h"
#include "net/wqx_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace orve_test {

smtp_listener::smtp_listener(const smtp_context *templ, mm_channel **channel) : templ_(templ), channel_(channel) {
    listener_ = wqx_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listener_ < 0 || wqx_bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        wqx_listen(listener_, SOMAXCONN) != 0 || wqx_getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
        return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

smtp_listener::~smtp_listener() { stop(); }

void smtp_listener::accept_loop() {
    while (!stopping_) {
        reap();
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        // Every connection already waiting is taken before the ended sessions are reaped again,
        // so that a burst of clients does not wait behind one accept per round.
        for (int taken = 0; taken < ACCEPT_BURST && !stopping_; ++taken) {
            if (taken > 0 && (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)) break;
            sockaddr_in peer{};
            socklen_t n = sizeof peer;
            const int sd = wqx_accept(listener_, reinterpret_cast<sockaddr *>(&peer), &n);
            if (sd < 0) break;
            start_session(sd, ntohs(peer.sin_port));
        }
    }
}

// The thread is made outside the lock: a session that ends at once records its end under the
// lock, and only this thread (the acceptor) reaps, after the thread was recorded here.
void smtp_listener::start_session(int sd, int rport) {
    const uint64_t id = next_id_++;
    auto *start = new session_start{this, sd, rport, id};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &smtp_listener::run_session, start) != 0) {
        delete start;
        wqx_close(sd);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.emplace(id, thread);
}

void *smtp_listener::run_session(void *arg) {
    const session_start start = *static_cast<session_start *>(arg);
    delete static_cast<session_start *>(arg);
    start.listener->session(start.sd, start.rport, start.id);
    return nullptr;
}

// Joins the threads of the ended sessions that have finished; one still on its way out is
// left for the next round rather than waited for.
void smtp_listener::reap() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t kept = 0;
    for (const uint64_t id : ended_) {
        auto it = sessions_.find(id);
        if (pthread_tryjoin_np(it->second, nullptr) == 0)
            sessions_.erase(it);
        else
            ended_[kept++] = id;
    }
    ended_.resize(kept);
}

void smtp_listener::session(int sd, int rport, uint64_t id) {
    smtp_context *c = nullptr;
    smtpc_copy(&c, templ_);
    c->smtp_sd = sd;
    const std::string t = "TCP|127.0.0.1|" + std::to_string(port_) + "|127.0.0.1|" + std::to_string(rport);
    vstring transport, application{};
    initstring(&transport, t.data(), static_cast<int32_t>(t.size()));
    const int32_t r = smtpc_enqueue(&c, smtp_socket_scontext(sd), channel_, false, true, true, false, check_name,
                                    smtp_wqx_read, smtp_wqx_write, &transport, &application);
    wqx_close(sd);
    smtpc_end(&c);
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(r);
    ended_.push_back(id);
}

int32_t smtp_listener::check_name(void *, const vstring *, vstring *result, mm_channel *) {
    initstrings(result, "localhost [127.0.0.1]");
    return 9;
}

void smtp_listener::stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    std::map<uint64_t, pthread_t> s;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.swap(sessions_);
        ended_.clear();
    }
    for (auto &[id, t] : s) pthread_join(t, nullptr);
    if (listener_ >= 0) wqx_close(listener_);
    listener_ = -1;
}

std::vector<int32_t> smtp_listener::results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
}

size_t smtp_listener::finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.size();
}

} // namespace orve_test
