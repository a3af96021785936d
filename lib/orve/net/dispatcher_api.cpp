/* dispatcher_api.cpp - the DISPATCHER_* service calls (see dispatcher_api.h).
 *
 * Process set-up runs once (TLS, the log closer thread that closes the log files every 60
 * seconds). DISPATCHER_run is the only reader of its link; handler threads send ACCEPTED
 * and DONE on it and the statistics thread and traced sockets write on it too (the link's
 * senders share one lock). ConnCount, under CountMutex, lets the run wait for its handlers.
 */
#include "net/dispatcher_api.h"

#include "log/logentry.h"
#include "net/dispatcher_debug.h"
#include "net/dispatcher_link.h"
#include "net/wqx_packet_trace.h"
#include "net/wqx_resolver.h"
#include "net/wqx_socket.h"
#include "net/wqx_tls.h"
#include "platform/p_thread.h"

#include <orve/qova.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int ST_CREATED = 0, ST_RUNNING = 1, ST_STOPPING = 2, ST_FINISHED = 3;

std::atomic<bool> api_initialized{false};
// Never destroyed: threads may still wait on it while the process ends.
std::mutex &closer_mutex = *new std::mutex;
// Never destroyed: threads may still wait on it while the process ends.
std::condition_variable &closer_cond = *new std::condition_variable;
bool closer_stop = false;
int (*thread_creator)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) =
    pthread_create;

// copy_count: at most dstsiz - 1 characters; 1 when characters were dropped.
int copy_count(char *dst, const char *src, size_t dstsiz) {
    if (dst == nullptr || dstsiz == 0) return 0;
    if (src == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    const size_t n = std::strlen(src);
    const size_t k = n < dstsiz - 1 ? n : dstsiz - 1;
    std::memmove(dst, src, k);
    dst[k] = '\0';
    return k < n ? 1 : 0;
}

void *log_closer(void *) {
    std::unique_lock<std::mutex> lock(closer_mutex);
    while (!closer_stop) {
        closer_cond.wait_for(lock, std::chrono::seconds(60));
        if (!closer_stop) log_close_log();
    }
    return nullptr;
}

int process_setup() {
    // A lock of our own: the TLS set-up below takes the platform's global lock itself.
    static std::mutex setup_mutex;
    if (api_initialized.load()) return 0;
    std::lock_guard<std::mutex> once(setup_mutex);
    if (api_initialized.load()) return 0;
    {
        std::lock_guard<std::mutex> hold(closer_mutex);
        wqx_tls_init();
        api_initialized.store(true);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    const int rc = pthread_create(&t, &attr, log_closer, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::lock_guard<std::mutex> hold(closer_mutex);
        closer_stop = true;
        return 3;
    }
    return 0;
}

void send_index(int sd, int cmd, int index) {
    const int32_t v = index;
    comm_send_packet(sd, cmd, &v, 4);
}

void *DISPATCHER_handler(void *arg) {
    auto *conn = static_cast<DISPATCHER_Conn_t *>(arg);
    DISPATCHER_Service_t *svc = conn->Service;
    send_index(svc->DispatcherConn, 3, conn->ConnIndex);
    wqx_set_dispatcher(conn->SocketDescriptor, conn->ConnIndex);
    if (conn->TraceOn != 0) wqx_set_trace(conn->SocketDescriptor);
    svc->Handler(conn);
    send_index(svc->DispatcherConn, 6, conn->ConnIndex);
    wqx_close(conn->SocketDescriptor);
    pthread_mutex_lock(&svc->CountMutex);
    --svc->ConnCount;
    pthread_cond_broadcast(&svc->CountCond);
    pthread_mutex_unlock(&svc->CountMutex);
    delete conn;
    return nullptr;
}

bool bad_conn(DISPATCHER_Conn_t *conn) {
    if (conn != nullptr) return false;
    errno = EBADF;
    return true;
}

} // namespace

void DISPATCHER_set_thread_creator(int (*fn)(pthread_t *, const pthread_attr_t *,
                                             void *(*)(void *), void *)) {
    thread_creator = fn != nullptr ? fn : pthread_create;
}

int DISPATCHER_init(DISPATCHER_Service_t **service) {
    p_thread_set_mutex();
    if (const int rc = process_setup(); rc != 0) return rc;
    if (wqx_res_init() != 0) return 2;
    if (service == nullptr) return 1;
    auto *s = new (std::nothrow) DISPATCHER_Service_t{};
    if (s == nullptr) return 2;
    pthread_attr_init(&s->ThreadAttrs);
    pthread_attr_setdetachstate(&s->ThreadAttrs, PTHREAD_CREATE_DETACHED);
    size_t stack = 0;
    if (pthread_attr_getstacksize(&s->ThreadAttrs, &stack) != 0) stack = 0;
    if (const char *env = std::getenv("QOVA_DISPATCHER_STACKSIZE"); env != nullptr) {
        const unsigned long want = std::strtoul(env, nullptr, 10);
        if (want > stack) stack = want;
    }
    pthread_attr_setstacksize(&s->ThreadAttrs, stack);
    copy_count(s->ServiceName, std::getenv("QOVA_DISPATCHER_SERVICE"), sizeof s->ServiceName);
    copy_count(s->Parameter, std::getenv("QOVA_DISPATCHER_PARAMETER"), sizeof s->Parameter);
    pthread_cond_init(&s->CountCond, nullptr);
    pthread_mutex_init(&s->CountMutex, nullptr);
    s->DispatcherConn = -1;
    s->State = ST_CREATED;
    *service = s;
    return 0;
}

int DISPATCHER_free(DISPATCHER_Service_t *service) {
    if (service == nullptr) return 1;
    int rc = 0;
    if (pthread_mutex_destroy(&service->CountMutex) != 0 ||
        pthread_cond_destroy(&service->CountCond) != 0 ||
        pthread_attr_destroy(&service->ThreadAttrs) != 0)
        rc = 3;
    delete service;
    return rc;
}

int DISPATCHER_get_parameter(DISPATCHER_Service_t *service, char *buffer, int size) {
    if (service == nullptr || buffer == nullptr || size <= 0) return 1;
    return copy_count(buffer, service->Parameter, static_cast<size_t>(size)) ? 5 : 0;
}

int DISPATCHER_get_service(DISPATCHER_Service_t *service, char *buffer, int size) {
    if (service == nullptr || buffer == nullptr || size <= 0) return 1;
    return copy_count(buffer, service->ServiceName, static_cast<size_t>(size)) ? 5 : 0;
}

int DISPATCHER_set_service(DISPATCHER_Service_t *service, const char *name) {
    if (service == nullptr || name == nullptr || *name == '\0') return 1;
    if (service->State != ST_CREATED) return 6;
    const int cut = copy_count(service->ServiceName, name, sizeof service->ServiceName);
    for (char *p = service->ServiceName; *p != '\0'; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return cut ? 5 : 0;
}

int DISPATCHER_get_stacksize(DISPATCHER_Service_t *service, size_t *size) {
    if (service == nullptr || size == nullptr) return 1;
    return pthread_attr_getstacksize(&service->ThreadAttrs, size) != 0 ? 3 : 0;
}

int DISPATCHER_set_stacksize(DISPATCHER_Service_t *service, size_t size) {
    if (service == nullptr) return 1;
    if (service->State != ST_CREATED) return 6;
    return pthread_attr_setstacksize(&service->ThreadAttrs, size) != 0 ? 3 : 0;
}

int DISPATCHER_set_shutdown_cb(DISPATCHER_Service_t *service,
                               int (*routine)(DISPATCHER_Service_t *)) {
    if (service == nullptr) return 1;
    if (service->State != ST_CREATED) return 6;
    service->ShutdownWarn = routine;
    return 0;
}

int DISPATCHER_set_handler_cb(DISPATCHER_Service_t *service, int (*routine)(DISPATCHER_Conn_t *)) {
    if (service == nullptr || routine == nullptr) return 1;
    if (service->State != ST_CREATED) return 6;
    service->Handler = routine;
    return 0;
}

int DISPATCHER_run(DISPATCHER_Service_t *service) {
    if (service == nullptr) return 1;
    if (service->State != ST_CREATED) return 6;
    if (service->Handler == nullptr) return 1;
    service->State = ST_RUNNING;
    const int sd = comm_connect_master("dispatcher");
    if (sd < 0) return 4;
    service->DispatcherConn = sd;
    comm_send_hello(sd, service->ServiceName, "");
    wqx_start_refresh_stats();
    unsigned char packet[400];
    while (service->State < ST_STOPPING) {
        int fd = -1;
        const int n = comm_read_packet(sd, packet, sizeof packet, &fd);
        if (n <= 0) {
            if (fd >= 0) wqx_close(fd);
            break;
        }
        const int cmd = packet[0];
        if ((cmd == 34 || cmd == 38 || cmd == 40) && n >= 5 && fd >= 0) {
            int32_t index;
            std::memcpy(&index, packet + 1, 4);
            auto *conn = new (std::nothrow) DISPATCHER_Conn_t{};
            if (conn == nullptr) {
                send_index(sd, 5, index);
                wqx_close(fd);
                continue;
            }
            conn->ConnIndex = index;
            conn->SocketDescriptor = fd;
            conn->TraceOn = cmd == 38;
            conn->InitTLS = cmd == 40;
            conn->Service = service;
            fd = -1;
            pthread_mutex_lock(&service->CountMutex);
            ++service->ConnCount;
            pthread_mutex_unlock(&service->CountMutex);
            if (thread_creator(&conn->ConnThread, &service->ThreadAttrs, DISPATCHER_handler,
                               conn) != 0) {
                send_index(sd, 5, conn->ConnIndex);
                wqx_close(conn->SocketDescriptor);
                pthread_mutex_lock(&service->CountMutex);
                --service->ConnCount;
                pthread_mutex_unlock(&service->CountMutex);
                delete conn;
            }
        } else if (cmd == 35 || cmd == 36) {
            service->State = ST_STOPPING;
            if (service->ShutdownWarn != nullptr) service->ShutdownWarn(service);
        }
        if (fd >= 0) wqx_close(fd); // a descriptor the packet does not take
    }
    pthread_mutex_lock(&service->CountMutex);
    while (service->ConnCount > 0) pthread_cond_wait(&service->CountCond, &service->CountMutex);
    pthread_mutex_unlock(&service->CountMutex);
    comm_close(sd);
    if (master_socket == sd) master_socket = -1;
    service->DispatcherConn = -1;
    service->State = ST_FINISHED;
    wqx_stop_refresh_stats();
    return 0;
}

int DISPATCHER_get_socket(DISPATCHER_Conn_t *conn) {
    if (bad_conn(conn)) return -1;
    return conn->SocketDescriptor;
}

long DISPATCHER_read(DISPATCHER_Conn_t *conn, void *buffer, size_t size) {
    if (bad_conn(conn)) return -1;
    return wqx_recv(conn->SocketDescriptor, buffer, size, 0);
}

long DISPATCHER_peek(DISPATCHER_Conn_t *conn, void *buffer, size_t size) {
    if (bad_conn(conn)) return -1;
    return wqx_recv(conn->SocketDescriptor, buffer, size, MSG_PEEK);
}

long DISPATCHER_write(DISPATCHER_Conn_t *conn, const void *buffer, size_t size) {
    if (bad_conn(conn)) return -1;
    return wqx_send(conn->SocketDescriptor, buffer, size, 0);
}

int DISPATCHER_getsockname(DISPATCHER_Conn_t *conn, struct sockaddr *addr, socklen_t *addrlen) {
    if (bad_conn(conn)) return -1;
    return wqx_getsockname(conn->SocketDescriptor, addr, addrlen);
}

int DISPATCHER_getpeername(DISPATCHER_Conn_t *conn, struct sockaddr *addr, socklen_t *addrlen) {
    if (bad_conn(conn)) return -1;
    return wqx_getpeername(conn->SocketDescriptor, addr, addrlen);
}

struct hostent *DISPATCHER_gethostbyaddr(const void *addr, int len, int type, int *res_errno) {
    return wqx_gethostbyaddr(addr, static_cast<socklen_t>(len), type, res_errno);
}

struct hostent *DISPATCHER_gethostbyname(const char *name, int *res_errno) {
    return wqx_gethostbyname(name, res_errno);
}

int DISPATCHER_conn_index(DISPATCHER_Conn_t *conn) { return conn != nullptr ? conn->ConnIndex : -1; }

int DISPATCHER_thread_index(void) { return p_thread_self_id_np(); }

const char *DISPATCHER_error(int code) {
    switch (code) {
    case 0: return "No error";
    case 1: return "Bad argument to Dispatcher API";
    case 2: return "Failed to initialize the MTA";
    case 3: return "Internal error within the Dispatcher API";
    case 4: return "Failed to connect to the Dispatcher";
    case 5: return "Data truncated in order to fit within supplied buffer";
    case 6: return "Function called out of sequence";
    default: return "Unknown error";
    }
}
