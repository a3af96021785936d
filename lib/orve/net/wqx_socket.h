/* wqx_socket.h - the socket layer: per-descriptor contexts, bounded waits, address helpers.
 *
 * Every socket made by wqx_socket gets a context in a process-wide table indexed by
 * descriptor: its I/O time-out (seconds, 0 = no limit), byte counters, dispatcher index and
 * TLS state. The table grows in blocks of WQX_TABLE_BLOCK records as higher descriptors come
 * (up to WQX_MAX_SOCKETS); a block, once made, stays, so a context never moves.
 * Descriptors are non-blocking outside wqx_connect and wqx_accept; reads and writes try the
 * system first and wait with poll only when it has nothing ready, every wait bounded by the
 * time-out.
 *
 *   wqx_socket(af, type, protocol)   descriptor, or a negative result; resets the context,
 *                                    ignores SIGPIPE, sets O_NONBLOCK. A descriptor whose
 *                                    context cannot be had is closed and refused (-1, EMFILE).
 *   wqx_connect(sd, name, namelen)   blocking connect; its result, errno kept.
 *   wqx_assign(newsd)                adopts a descriptor made elsewhere: context reset,
 *                                    SIGPIPE ignored, non-blocking; returns newsd (-1, EMFILE
 *                                    when its context cannot be had; the descriptor stays).
 *   wqx_accept(sd, addr, addrlen)    waits for a connection (EPROTO and ECONNABORTED retried);
 *                                    the new descriptor, reset and non-blocking, or -1.
 *   wqx_bind, wqx_listen, wqx_getsockopt, wqx_setsockopt, wqx_getsockname, wqx_getpeername
 *                                    plain pass-throughs.
 *   wqx_shutdown(sd, how)            ends TLS first (close_notify) when how >= 1, then
 *                                    shutdown(2) and its result.
 *   wqx_set_dispatcher(sd, conn)     the dispatcher's index of the connection.
 *   wqx_set_trace(sd)                tracing on, only when a dispatcher index is set.
 *   wqx_set_blocking(sd)             clears O_NONBLOCK.
 *   wqx_sendmsg / wqx_recvmsg        sendmsg / recvmsg (the read waits without limit first).
 *   wqx_tryread(sd)                  poll for input without waiting: 1, 0 or -1.
 *   wqx_gethostname(name, len)       the host name, made a full name through the host
 *                                    record when it has no dot; 0, or -1.
 *   wqx_set_timeout(sd, seconds)     stores the time-out.
 *   wqx_sendto / wqx_send            bytes written (pieces of WQX_WRITE_PIECE; all unless the
 *                                    peer hung up), or -1 with errno (ETIMEDOUT, ECONNABORTED,
 *                                    the system's). Under TLS: the session's write, -1 with
 *                                    ETIMEDOUT or ECONNABORTED.
 *   wqx_recvfrom / wqx_recv          bytes read, 0 at end of data, -1 with errno. Data that is
 *                                    waiting is always read, also when the peer has hung up
 *                                    meanwhile (the end comes with the next call); a wait that
 *                                    ends in an error or hang-up without data is ECONNABORTED.
 *                                    Under TLS (unless WQX_MSG_RAW): the session's read; a
 *                                    MSG_PEEK keeps up to WQX_TLS_PEEK_BYTES for the next read.
 *   wqx_close(sd)                    wqx_force_refresh when the socket has a dispatcher index,
 *                                    ends TLS, close(sd); the context is left as it is.
 *   Plain traffic of a socket with a dispatcher index is counted and reported
 *   (wqx_enqueue_stats), and traced when tracing is on (wqx_trace); TLS traffic is neither.
 *   wqx_gethostbyname(name, err)     host record or null with the resolver error in *err;
 *                                    see net/wqx_resolver.h.
 *   wqx_inet_addr(text)              four dotted numbers, missing parts 0, low 8 bits each;
 *                                    network byte order; no failure value.
 *   wqx_inet_ntoa(addr, buff)        "%d.%d.%d.%d" into buff (16 bytes); returns buff.
 *
 * Traps: the context table is not locked; one thread uses a descriptor at a time.
 * WQX_MSG_RAW is removed from every flags argument before it reaches the system.
 */
#ifndef ORVE_NET_WQX_SOCKET_H
#define ORVE_NET_WQX_SOCKET_H

#include <orve/orve_api.h>
#include <orve/socket.h>

#include "net/wqx_resolver.h"

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <sys/socket.h>

struct ASock;

// Contexts are made in blocks of this many descriptors.
constexpr int WQX_TABLE_BLOCK = 1024;
// Number of descriptors the context table can serve (the kernel's usual ceiling, nr_open).
constexpr int WQX_MAX_SOCKETS = WQX_TABLE_BLOCK * 1024;
// Bytes a TLS peek keeps for the next read.
constexpr int WQX_TLS_PEEK_BYTES = 128;
// Largest piece handed to one write.
constexpr size_t WQX_WRITE_PIECE = 1024;
// Reads that find no data after a successful wait are retried this often.
constexpr int WQX_READ_TRIES = 10;
// Caller flag: use the plain socket even under TLS; never passed to the system.
constexpr int WQX_MSG_RAW = 0x10000000;
// Room of a host name with its NUL.
constexpr size_t WQX_HOST_NAME_BYTES = 256;
// Room for a dotted IPv4 text with its NUL.
constexpr int WQX_INET_TEXT = 16;

struct WQX_CONTEXT {
    uint32_t timeout;
    int trace;
    int disp_conn;
    uint32_t bytes_read;
    uint32_t bytes_sent;
    int use_tls;
    char tls_peek[WQX_TLS_PEEK_BYTES];
    int tls_peeklen;
    ASock *pas;
    int bad_cert_tls;
    int ignore_bad_cert;
    const char *cipher;
};

ORVE_API int wqx_socket(int af, int type, int protocol);
ORVE_API int wqx_connect(int sd, const struct sockaddr *name, socklen_t namelen);
ORVE_API int wqx_bind(int sd, const struct sockaddr *name, socklen_t namelen);
ORVE_API void wqx_set_timeout(int sd, uint32_t seconds);
ORVE_API long wqx_sendto(int sd, const void *buf, size_t len, int flags,
                         const struct sockaddr *to, socklen_t tolen);
ORVE_API long wqx_send(int sd, const void *buf, size_t len, int flags);
ORVE_API long wqx_recvfrom(int sd, void *buf, size_t len, int flags, struct sockaddr *from,
                           socklen_t *fromlen);
ORVE_API long wqx_recv(int sd, void *buf, size_t len, int flags);
ORVE_API uint32_t wqx_inet_addr(const char *buff);
ORVE_API int wqx_accept(int sd, struct sockaddr *addr, socklen_t *addrlen);
ORVE_API int wqx_listen(int sd, int backlog);
ORVE_API int wqx_getsockopt(int sd, int level, int opt_name, void *opt_value, socklen_t *opt_len);
ORVE_API int wqx_setsockopt(int sd, int level, int opt_name, const void *opt_value,
                            socklen_t opt_len);
ORVE_API int wqx_getsockname(int sd, struct sockaddr *addr, socklen_t *addrlen);
ORVE_API int wqx_getpeername(int sd, struct sockaddr *addr, socklen_t *addrlen);
ORVE_API void wqx_set_dispatcher(int sd, int disp_conn);
ORVE_API void wqx_set_trace(int sd);
ORVE_API void wqx_set_blocking(int sd);
ORVE_API long wqx_sendmsg(int sd, const struct msghdr *message, int flags);
ORVE_API long wqx_recvmsg(int sd, struct msghdr *message, int flags);
ORVE_API int wqx_tryread(int sd);
ORVE_API int wqx_shutdown(int sd, int how);
ORVE_API int wqx_gethostname(char *name, size_t namelen);
ORVE_API char *wqx_inet_ntoa(uint32_t addr, char *buff);

// The context of a descriptor, its block made on first use; null for a negative descriptor,
// one beyond WQX_MAX_SOCKETS, or when the block cannot be allocated.
WQX_CONTEXT *wqx_context(int sd);
// Resets one context to its start state (no time-out, no dispatcher index, TLS off).
void wqx_init_ioc(WQX_CONTEXT *ioc);
// The context's time-out in milliseconds for poll and the TLS object: -1 without limit.
int wqx_timeout_ms(const WQX_CONTEXT *ioc);

#endif
