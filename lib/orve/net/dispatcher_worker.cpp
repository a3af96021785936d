/* dispatcher_worker.cpp - the worker runtime (see dispatcher_worker.h).
 *
 * Threads: the caller's (waits for exit_now), the reader (only reader of the link), the
 * housekeeping thread (log close every period; ends the worker once SHUTDOWN has no
 * connection left, or at STOP), the statistics thread, and per connection a joinable
 * connection thread with a detached joiner that counts it off. Who counts a connection off
 * is settled through its cell: the joiner normally; the connection thread itself when no
 * joiner could start (it is detached then).
 */
#include "net/dispatcher_worker.h"

#include "config/master.h"
#include "log/logentry.h"
#include "os/configmsg.h"
#include "net/dispatcher_config.h"
#include "net/dispatcher_debug.h"
#include "net/dispatcher_link.h"
#include "os/wqx.h"
#include "net/wqx_packet_trace.h"
#include "net/wqx_resolver.h"
#include "net/wqx_socket.h"
#include "net/wqx_tls.h"

#include <orve/qova.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t CONN_STACK = 131072;
constexpr int READ_BUFFER = DISP_PACKET_MAX;
constexpr size_t TAG_MAX = 63;

std::atomic<int> mystate{0};
dispatcher_state_routine state_routine = nullptr;
dispatcher_accept_routine accept_routine = nullptr;
pthread_attr_t default_attrs;
pthread_attr_t *conn_attrs = nullptr;
pthread_attr_t detached_attrs;
int cur_conns = 0;
// Never destroyed: threads may still wait on it while the process ends.
std::mutex &counter_mutex = *new std::mutex;
int use_tls = 0;
std::atomic<int> min_bits{0};
char bits_reject_msg[256];
// Never destroyed: threads may still wait on it while the process ends.
std::mutex &bits_mutex = *new std::mutex;
bool exit_now = false;
// Never destroyed: threads may still wait on it while the process ends.
std::mutex &exit_mutex = *new std::mutex;
// Never destroyed: threads may still wait on it while the process ends.
std::condition_variable &exit_cond = *new std::condition_variable;
// Never destroyed: threads may still wait on it while the process ends.
std::mutex &housekeeping_wake_mutex = *new std::mutex;
// Never destroyed: threads may still wait on it while the process ends.
std::condition_variable &housekeeping_wake_cond = *new std::condition_variable;
std::atomic<int> housekeeping_ms{60000};
dispatcher_thread_creator thread_creator = pthread_create;
thread_local new_dev_info *conn_data = nullptr;
char my_tag[TAG_MAX + 1];
std::once_flag tag_once;

// Who counts a connection thread off: 0 open, 1 a joiner, 2 the thread itself, 3 ended.
struct conn_cell {
    pthread_t handle;
    std::atomic<int> mode{0};
};

void count_off() {
    {
        std::lock_guard<std::mutex> hold(counter_mutex);
        --cur_conns;
    }
    housekeeping_wake_cond.notify_all();
}

// The end of a connection thread's bookkeeping (also on rehandoff).
void finish_connection(new_dev_info *rec) {
    auto *cell = static_cast<conn_cell *>(rec->cell);
    delete rec;
    conn_data = nullptr;
    if (cell != nullptr && cell->mode.exchange(3) == 2) {
        delete cell;
        count_off();
    }
}

void send_index(int cmd, int index) {
    const int32_t v = index;
    comm_send_packet_master(cmd, &v, 4);
}

void *dispatcher_newtcp(void *arg) {
    auto *rec = static_cast<new_dev_info *>(arg);
    dispatcher_DEBUG(DDEBUG_WORKER, "Starting dispatcher_newtcp");
    conn_data = rec;
    dispatcher_DEBUG(DDEBUG_WORKER, "Accepting the connection");
    const int sd = rec->dev_sd;
    bool failed = false;
    if (rec->init_tls != 0 && use_tls == 0) {
        dispatcher_DEBUG(0, "Cannot handle TLS connection without TLS functionality");
        send_index(DISP_ACCEPTED, rec->connindex);
        wqx_close(sd);
        failed = true;
    } else {
        send_index(DISP_ACCEPTED, rec->connindex);
        wqx_set_dispatcher(sd, rec->connindex);
        if (rec->trace_on != 0) wqx_set_trace(sd);
    }
    if (!failed && rec->init_tls != 0) {
        wqx_tls_set_ignore_bad_cert(sd, 1);
        if (wqx_tls_accept(sd) != 0) {
            wqx_close(sd);
            failed = true;
        } else {
            char cipher[128] = {};
            wqx_tls_get_cipher_long(sd, cipher, sizeof cipher);
            std::string text(cipher);
            const std::string name = text.substr(0, text.find(' '));
            dispatcher_DEBUG(DDEBUG_WORKER, "Connection accepted using %s", name.c_str());
            if (text.size() > 24) {
                std::string more = text.substr(24);
                while (!more.empty() && (more.back() == ' ' || more.back() == '\n'))
                    more.pop_back();
                dispatcher_DEBUG(DDEBUG_WORKER, "(%s)", more.c_str());
            }
            const int need = min_bits.load();
            if (wqx_tls_bit_strength(sd) < need) {
                std::string msg;
                {
                    std::lock_guard<std::mutex> hold(bits_mutex);
                    msg = bits_reject_msg;
                }
                if (!msg.empty()) {
                    msg += "\r\n";
                    wqx_send(sd, msg.data(), msg.size(), 0);
                }
                dispatcher_DEBUG(DDEBUG_WORKER, "Connection rejected for too few bits (min %d)",
                                 need);
                wqx_shutdown(sd, 2);
                wqx_close(sd);
                failed = true;
            }
        }
    }
    if (!failed && accept_routine != nullptr) accept_routine(sd);
    send_index(DISP_DONE, rec->connindex);
    finish_connection(rec);
    return nullptr;
}

void *dispatcher_joiner(void *arg) {
    auto *cell = static_cast<conn_cell *>(arg);
    pthread_join(cell->handle, nullptr);
    delete cell;
    count_off();
    return nullptr;
}

void hand_over(int cmd, const unsigned char *packet, int n, int fd) {
    if (n < 5 || fd < 0) {
        dispatcher_DEBUG(DDEBUG_WORKER, "    Ignoring %s packet without index or descriptor",
                         codetoasc(cmd));
        if (fd >= 0) wqx_close(fd);
        return;
    }
    auto *rec = new new_dev_info{};
    std::memcpy(&rec->connindex, packet + 1, 4);
    rec->dev_sd = fd;
    rec->trace_on = cmd == DISP_INCOMING_TRACE;
    rec->init_tls = cmd == DISP_INCOMING_TLS;
    dispatcher_DEBUG(DDEBUG_WORKER, "   Received incoming connection on fd=%d", fd);
    {
        std::lock_guard<std::mutex> hold(counter_mutex);
        ++cur_conns;
    }
    auto *cell = new conn_cell;
    rec->cell = cell;
    const int status = thread_creator(&cell->handle, conn_attrs, dispatcher_newtcp, rec);
    dispatcher_DEBUG(DDEBUG_WORKER, "     New thread creation status: %d", status);
    if (status != 0) {
        dispatcher_DEBUG(0, "     Error creating thread, refusing connection");
        const int32_t index = rec->connindex;
        comm_send_packet_fd_master(DISP_REFUSED, &index, 4, &fd);
        wqx_close(fd);
        delete rec;
        delete cell;
        count_off();
        return;
    }
    cell->mode.store(1);
    pthread_t joiner;
    if (pthread_create(&joiner, &detached_attrs, dispatcher_joiner, cell) != 0) {
        // No joiner: the connection thread, detached, counts itself off.
        pthread_detach(cell->handle);
        if (cell->mode.exchange(2) == 3) {
            delete cell;
            count_off();
        }
    }
}

} // namespace

void dispatcher_handle_packet(const unsigned char *packet, int n, int fd) {
    if (packet == nullptr || n <= 0) {
        if (fd >= 0) wqx_close(fd);
        return;
    }
    const int cmd = packet[0];
    dispatcher_DEBUG(DDEBUG_WORKER, "    Packet is a %s packet", codetoasc(cmd));
    switch (cmd) {
    case DISP_START: dispatcher_newstate(DISP_START); break;
    case DISP_SHUTDOWN: dispatcher_newstate(DISP_SHUTDOWN); break;
    case DISP_STOP: dispatcher_stop(); break;
    case DISP_INCOMING:
    case DISP_INCOMING_TRACE:
    case DISP_INCOMING_TLS:
        hand_over(cmd, packet, n, fd);
        fd = -1;
        break;
    case DISP_TLS_BITS:
        if (use_tls == 0) break;
        if (n != 5) {
            dispatcher_DEBUG(DDEBUG_WORKER, "    Ignoring TLS_BITS packet of %d bytes", n - 1);
            break;
        }
        {
            int32_t bits;
            std::memcpy(&bits, packet + 1, 4);
            min_bits.store(bits);
            dispatcher_DEBUG(DDEBUG_WORKER, "TLS minimum bit strength: %d", bits);
        }
        break;
    case DISP_TLS_BITS_REJMSG:
        if (use_tls == 0) break;
        {
            std::lock_guard<std::mutex> hold(bits_mutex);
            const size_t len = static_cast<size_t>(n - 1) < 255 ? static_cast<size_t>(n - 1) : 255;
            std::memcpy(bits_reject_msg, packet + 1, len);
            bits_reject_msg[len] = '\0';
            dispatcher_DEBUG(DDEBUG_WORKER, "TLS minimum bit reject msg: \"%s\"",
                             bits_reject_msg);
        }
        break;
    case DISP_SET_RELOAD:
        mm_environment.reload_needed = 1;
        dispatcher_DEBUG(DDEBUG_WORKER, "    Configuration reload flag has been set");
        break;
    default: break;
    }
    if (fd >= 0) wqx_close(fd); // a descriptor on a packet that takes none
}

namespace {

void *dispatcher_read(void *) {
    unsigned char packet[READ_BUFFER];
    for (;;) {
        int fd = -1;
        const int n = comm_read_packet_master(packet, sizeof packet, &fd);
        dispatcher_DEBUG(DDEBUG_WORKER, "Received packet from dispatcher");
        if (n <= 0) {
            const int e = errno;
            if (n < 0)
                dispatcher_DEBUG(DDEBUG_WORKER, "    Error %d receiving packet (%s)", e,
                                 std::strerror(e));
            if (fd >= 0) wqx_close(fd);
            comm_close_master();
            dispatcher_newstate(DISP_SHUTDOWN);
            return nullptr;
        }
        dispatcher_handle_packet(packet, n, fd);
    }
}

bool finished() {
    const int s = mystate.load();
    if (s == DISP_STOP) return true;
    if (s != DISP_SHUTDOWN) return false;
    std::lock_guard<std::mutex> hold(counter_mutex);
    return cur_conns == 0;
}

void *dispatcher_housekeeping(void *) {
    using clock = std::chrono::steady_clock;
    auto due = clock::now() + std::chrono::milliseconds(housekeeping_ms.load());
    std::unique_lock<std::mutex> lock(housekeeping_wake_mutex);
    while (!finished()) {
        if (clock::now() >= due) {
            log_close_log();
            due += std::chrono::milliseconds(housekeeping_ms.load());
        }
        housekeeping_wake_cond.wait_until(lock, due, [] { return finished(); });
    }
    log_close_log();
    lock.unlock();
    dispatcher_stop();
    return nullptr;
}

void copy_cut(char *dst, size_t cap, const char *src) {
    if (dst == nullptr || cap == 0) return;
    std::snprintf(dst, cap, "%s", src != nullptr ? src : "");
}

} // namespace

void dispatcher_newstate(int state) {
    const int was = mystate.load();
    if (state == was) return;
    dispatcher_DEBUG(DDEBUG_STATE, "dispatcher_newstate: new state is %s, was %s",
                     codetoasc(state), codetoasc(was));
    mystate.store(state);
    if (state_routine != nullptr) state_routine(state);
    housekeeping_wake_cond.notify_all();
}

void dispatcher_stop() {
    dispatcher_newstate(DISP_STOP);
    wqx_stop_refresh_stats();
    {
        std::lock_guard<std::mutex> hold(exit_mutex);
        exit_now = true;
    }
    exit_cond.notify_all();
    housekeeping_wake_cond.notify_all();
}

int dispatcher_state() { return mystate.load(); }
int dispatcher_min_bits() { return min_bits.load(); }
const char *dispatcher_bits_reject_msg() { return bits_reject_msg; }
void dispatcher_set_thread_creator(dispatcher_thread_creator fn) {
    thread_creator = fn != nullptr ? fn : pthread_create;
}
void dispatcher_set_housekeeping_ms(int ms) { housekeeping_ms.store(ms > 0 ? ms : 60000); }

const char *dispatcher_mytag() {
    std::call_once(tag_once, [] { copy_cut(my_tag, sizeof my_tag, std::getenv("QOVA_DISPATCHER_TAG")); });
    return my_tag;
}

void dispatcher_whoami(const char *my_servicename, char *new_servicename, char *parameter) {
    const char *svc = std::getenv("QOVA_DISPATCHER_SERVICE");
    if (new_servicename != nullptr)
        std::strcpy(new_servicename, svc != nullptr ? svc : (my_servicename ? my_servicename : ""));
    const char *par = std::getenv("QOVA_DISPATCHER_PARAMETER");
    if (par != nullptr && parameter != nullptr) std::strcpy(parameter, par);
}

void dispatcher_whoami_safe(const char *my_servicename, char *new_servicename, int max_servicelen,
                            char *parameter, int max_parameter) {
    const char *svc = std::getenv("QOVA_DISPATCHER_SERVICE");
    if (max_servicelen > 0)
        copy_cut(new_servicename, static_cast<size_t>(max_servicelen),
                 svc != nullptr ? svc : my_servicename);
    const char *par = std::getenv("QOVA_DISPATCHER_PARAMETER");
    if (par != nullptr && max_parameter > 0) copy_cut(parameter, static_cast<size_t>(max_parameter), par);
}

void dispatcher_rehandoff(const char *newtag) {
    new_dev_info *rec = conn_data;
    if (rec == nullptr) {
        std::fprintf(stderr, "dispatcher_rehandoff called outside a connection thread\n");
        std::abort();
    }
    unsigned char payload[8 + TAG_MAX];
    const size_t len = newtag != nullptr ? strnlen(newtag, TAG_MAX) : 0;
    const int32_t index = rec->connindex, l = static_cast<int32_t>(len);
    std::memcpy(payload, &index, 4);
    std::memcpy(payload + 4, &l, 4);
    if (len > 0) std::memcpy(payload + 8, newtag, len);
    const int sd = rec->dev_sd;
    comm_send_packet_fd_master(DISP_REHANDOFF, payload, static_cast<int>(8 + len), &sd);
    wqx_close(sd);
    finish_connection(rec);
    pthread_exit(nullptr);
}

void dispatcher_initialize(const char *servicename, dispatcher_state_routine state_changer,
                           dispatcher_accept_routine accepter, pthread_attr_t *attribs) {
    char name[16] = {};
    std::snprintf(name, sizeof name, "%s", servicename != nullptr ? servicename : "");
    app_struct app{};
    const int found = config_load(name, 0, &app);
    if (found < 0) {
        std::perror("Unable to access Dispatcher configuration");
        std::exit(1);
    }
    uint32_t level = found == 1 ? static_cast<uint32_t>(app.debug) : 0;
    if (const char *env = std::getenv("QOVA_DISPATCHER_DEBUG"); env != nullptr) {
        unsigned int v = 0;
        if (std::sscanf(env, "%x", &v) == 1) level = v;
    }
    dispatcher_DEBUG_set_level(level);
    if (wqx_res_init() != 0) {
        wqx_write_server_message(0, "wqx_res_init failed");
        std::exit(1);
    }
    min_bits.store(0);
    bits_reject_msg[0] = '\0';
    const int tls = wqx_tls_init();
    use_tls = tls == 0 ? 1 : 0;
    if (use_tls == 0) dispatcher_DEBUG(DDEBUG_WORKER, "TLS functionality disabled (%d)", tls);
    p_thread_set_mutex();
    wqx_init_configmsg();

    state_routine = state_changer;
    accept_routine = accepter;
    pthread_attr_init(&default_attrs);
    pthread_attr_setstacksize(&default_attrs, CONN_STACK);
    pthread_attr_init(&detached_attrs);
    pthread_attr_setdetachstate(&detached_attrs, PTHREAD_CREATE_DETACHED);
    conn_attrs = attribs != nullptr ? attribs : &default_attrs;
    size_t stack = 0;
    pthread_attr_getstacksize(conn_attrs, &stack);
    if (const char *env = std::getenv("QOVA_DISPATCHER_STACKSIZE"); env != nullptr) {
        const unsigned long want = std::strtoul(env, nullptr, 10);
        if (want > stack) stack = want;
    }
    pthread_attr_setstacksize(conn_attrs, stack);
    pthread_attr_setdetachstate(conn_attrs, PTHREAD_CREATE_JOINABLE);

    if (comm_connect_master("dispatcher") < 0) {
        std::perror("Connection to the Dispatcher failed");
        std::exit(1);
    }
    dispatcher_DEBUG(DDEBUG_CONNECTED, "Connection to the Dispatcher succeeded!");
    dispatcher_DEBUG(DDEBUG_WORKER, "Sending hello packet");
    comm_send_hello_master(servicename != nullptr ? servicename : "", dispatcher_mytag());

    dispatcher_DEBUG(DDEBUG_WORKER,
                     "Creating auxiliary threads (dispatcher_read, dispatcher_housekeeping)");
    wqx_start_refresh_stats();
    pthread_t reader, housekeeper;
    pthread_attr_t aux;
    pthread_attr_init(&aux);
    pthread_attr_setstacksize(&aux, CONN_STACK);
    pthread_attr_setdetachstate(&aux, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&reader, &aux, dispatcher_read, nullptr) != 0 ||
        pthread_create(&housekeeper, &aux, dispatcher_housekeeping, nullptr) != 0) {
        dispatcher_DEBUG(0, "Unable to create the worker's threads");
        dispatcher_stop();
    }
    pthread_attr_destroy(&aux);
    wqx_configmsg_writepidfile(name, "ready");

    std::unique_lock<std::mutex> lock(exit_mutex);
    exit_cond.wait(lock, [] { return exit_now; });
    lock.unlock();
    wqx_configmsg_removepidfile(name);
}
