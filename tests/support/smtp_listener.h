/* smtp_listener.h - a loopback SMTP server for tests: it accepts on a free 127.0.0.1 port and
 * runs each connection on its own thread through smtpc_enqueue, on an smtpc_copy clone of a
 * template context, with the default socket routines, a name check that answers
 * "localhost [127.0.0.1]" and the transport text "TCP|127.0.0.1|<lport>|127.0.0.1|<rport>".
 *
 *   smtp_listener l(template_ctx, &channel);   listening; l.port()
 *   l.stop()                                   no new connections; joins the sessions
 *   l.results()                                the result of each finished session
 * It listens with a backlog of SOMAXCONN and takes every waiting connection in one round (up
 * to ACCEPT_BURST); the thread of a session that has ended is joined by the acceptor soon after,
 * without waiting for one still on its way out, so that the memory held stays bounded by the
 * open sessions whatever their number over the listener's life.
 * The template context and the channel record must outlive the listener.
 */
#ifndef ORVE_TEST_SMTP_LISTENER_H
#define ORVE_TEST_SMTP_LISTENER_H

#include "smtp/server_session.h"

#include <pthread.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orve_test {

class smtp_listener {
  public:
    smtp_listener(const smtp_context *templ, mm_channel **channel);
    ~smtp_listener();
    smtp_listener(const smtp_listener &) = delete;
    smtp_listener &operator=(const smtp_listener &) = delete;

    int port() const { return port_; }
    void stop();
    std::vector<int32_t> results();
    // Sessions that have ended so far.
    size_t finished();

    static int32_t check_name(void *scontext, const vstring *name, vstring *result, mm_channel *channel);

  private:
    static constexpr int ACCEPT_BURST = 256;
    struct session_start {
        smtp_listener *listener;
        int sd, rport;
        uint64_t id;
    };
    void accept_loop();
    void start_session(int sd, int rport);
    static void *run_session(void *start);
    void session(int sd, int rport, uint64_t id);
    // Joins the threads of the sessions that have ended.
    void reap();

    const smtp_context *templ_;
    mm_channel **channel_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    uint64_t next_id_ = 0;
    std::map<uint64_t, pthread_t> sessions_;
    std::vector<uint64_t> ended_;
    std::vector<int32_t> results_;
};

} // namespace orve_test

#endif
