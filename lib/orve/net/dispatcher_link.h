/* dispatcher_link.h - the worker's side of the link to the connection dispatcher daemon: a
 * Unix-domain stream of length-prefixed packets (16-bit total length, command byte, payload;
 * host byte order), some carrying one passed descriptor.
 *
 *   get_table_dir()                 ORVE_TABLE without one trailing '/', else the built-in
 *                                   configuration directory; computed once.
 *   get_instance_name()             the directory (or its link target) made one name:
 *                                   /opt/mta/config/ -> opt_mta_config; computed once.
 *   dispatcher_instance_name(dir)   that rule for a given directory, uncached.
 *   comm_connect(identity)          bound to /tmp/.<instance>.<identity>.slave.<pid> (removed
 *                                   at once), connected to /tmp/.<instance>.<identity>.socket;
 *                                   blocking, no time-out. -1 on failure: ENAMETOOLONG for a
 *                                   path over the address field, EACCES for a peer that is
 *                                   neither root nor our own user.
 *   comm_send_packet[_fd][_master]  one whole packet; all senders of the process share one
 *                                   mutex and short writes are continued, so packets of
 *                                   concurrent threads never interleave. No result.
 *   comm_read_packet[_master]       one packet: the command byte and payload into buffer,
 *                                   result length - 2, or -1 (error, end of link, a packet
 *                                   over buflen or malformed). The length is read first,
 *                                   then exactly the rest, so packets never merge or split;
 *                                   the descriptor that came with the packet is adopted into
 *                                   *fdptr (-1 without one); any other descriptor is closed.
 *   comm_send_hello / comm_send_whoami [_master]
 *   comm_close / comm_close_master, comm_check_dispatcher, comm_set_dispatcher, codetoasc
 *   use_peek_for_release(text)      the peek decision for an OS release text (0 or 2).
 */
#ifndef ORVE_NET_DISPATCHER_LINK_H
#define ORVE_NET_DISPATCHER_LINK_H

#include <orve/orve_api.h>

#include <cstdint>
#include <string>

// Commands, worker to dispatcher.
constexpr int DISP_HELLO = 2;
constexpr int DISP_ACCEPTED = 3;
constexpr int DISP_REFUSED = 5;
constexpr int DISP_DONE = 6;
constexpr int DISP_WHOAMI = 9;
constexpr int DISP_REHANDOFF = 10;
constexpr int DISP_TRACE_SENT = 18;
constexpr int DISP_TRACE_SENT_MORE = 19;
constexpr int DISP_TRACE_RECEIVED = 20;
constexpr int DISP_TRACE_RECEIVED_MORE = 21;
constexpr int DISP_STATS = 22;
// Commands, dispatcher to worker.
constexpr int DISP_START = 33;
constexpr int DISP_INCOMING = 34;
constexpr int DISP_SHUTDOWN = 35;
constexpr int DISP_STOP = 36;
constexpr int DISP_INCOMING_TRACE = 38;
constexpr int DISP_YOUARE = 39;
constexpr int DISP_INCOMING_TLS = 40;
constexpr int DISP_CERT_PUBLIC = 41;
constexpr int DISP_CERT_PRIVATE = 42;
constexpr int DISP_TLS_CIPHERS = 43;
constexpr int DISP_TLS_BITS = 44;
constexpr int DISP_TLS_BITS_REJMSG = 45;
constexpr int DISP_SET_RELOAD = 46;

constexpr int DISP_PACKET_MAX = 4500;    // whole packet
constexpr int DISP_PACKET_FD_MAX = 1024; // whole packet with a descriptor
constexpr int DISP_INSTANCE_MAX = 254;

ORVE_API extern int master_socket;

ORVE_API const char *get_table_dir();
ORVE_API const char *get_instance_name();
ORVE_API std::string dispatcher_instance_name(const std::string &dir);
ORVE_API int use_peek_for_release(const char *release);
ORVE_API int USE_PEEK();

ORVE_API int comm_connect(const char *identity);
ORVE_API int comm_connect_master(const char *identity);
ORVE_API void comm_send_packet(int socket, int cmd, const void *buffer, int buflen);
ORVE_API void comm_send_packet_master(int cmd, const void *buffer, int buflen);
ORVE_API void comm_send_packet_fd(int socket, int cmd, const void *buffer, int buflen,
                                  const int *fdptr);
ORVE_API void comm_send_packet_fd_master(int cmd, const void *buffer, int buflen,
                                         const int *fdptr);
ORVE_API int comm_read_packet(int socket, void *buffer, int buflen, int *fdptr);
ORVE_API int comm_read_packet_master(void *buffer, int buflen, int *fdptr);
ORVE_API void comm_send_hello(int socket, const char *servicename, const char *tag);
ORVE_API void comm_send_hello_master(const char *servicename, const char *tag);
ORVE_API void comm_send_whoami(int socket, const char *servicename);
ORVE_API void comm_send_whoami_master(const char *servicename);
ORVE_API void comm_close(int socket);
ORVE_API void comm_close_master();
ORVE_API int comm_check_dispatcher();
ORVE_API void comm_set_dispatcher(int pid);
ORVE_API const char *codetoasc(int code);

#endif
