/* dispatcher_worker.h - the worker runtime: a server process that takes the connections the
 * dispatcher daemon hands over, one thread per connection.
 *
 *   dispatcher_initialize(service, state_changer, accepter, attribs)
 *        loads the configuration (debug level; QOVA_DISPATCHER_DEBUG in hex overrides it),
 *        sets up the resolver, TLS, the mutexes and the store, connects, sends HELLO, starts
 *        the statistics, reader and housekeeping threads, writes the pid file "ready" and
 *        waits until the worker stops; then removes the pid file and returns. A missing
 *        configuration, resolver, store or daemon ends the process with exit code 1
 *        ("Unable to access Dispatcher configuration: ...", "Connection to the Dispatcher
 *        failed: ...").
 *   dispatcher_whoami / dispatcher_whoami_safe   the service name and parameter from the
 *        environment (QOVA_DISPATCHER_SERVICE, QOVA_DISPATCHER_PARAMETER).
 *   dispatcher_mytag()                 QOVA_DISPATCHER_TAG (at most 63 characters), read once.
 *   dispatcher_rehandoff(newtag)       on a connection thread: the connection goes back to the
 *        daemon with the tag (at most 63 characters) and its socket; the thread ends.
 *   dispatcher_handle_packet(packet, n, fd)   what the reader does with one packet.
 *   dispatcher_newstate(state), dispatcher_stop()
 *   dispatcher_min_bits(), dispatcher_bits_reject_msg(), dispatcher_state()   for tests.
 *   dispatcher_set_thread_creator(fn)  seam: how connection threads are created.
 *   dispatcher_set_housekeeping_ms(ms) seam: the 60-second log close period.
 *
 * The reader reads packets of up to 4500 bytes; a reject text is kept to 255 characters.
 * INCOMING packets without a descriptor or under 5 bytes, and TLS_BITS not of 4 bytes, are
 * ignored with a line at bit 0x20000. A joiner that cannot start leaves the connection
 * thread detached, and it counts itself off.
 */
#ifndef ORVE_NET_DISPATCHER_WORKER_H
#define ORVE_NET_DISPATCHER_WORKER_H

#include <orve/orve_api.h>

#include <pthread.h>

using dispatcher_state_routine = int (*)(int state);
using dispatcher_accept_routine = int (*)(int socket);
using dispatcher_thread_creator = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                          void *);

struct new_dev_info {
    int connindex;
    int dev_sd;
    int trace_on;
    int init_tls;
    void *cell; // the thread's bookkeeping (who counts it off)
};

ORVE_API void dispatcher_initialize(const char *servicename, dispatcher_state_routine state_changer,
                                    dispatcher_accept_routine accepter, pthread_attr_t *attribs);
ORVE_API void dispatcher_whoami(const char *my_servicename, char *new_servicename, char *parameter);
ORVE_API void dispatcher_whoami_safe(const char *my_servicename, char *new_servicename,
                                     int max_servicelen, char *parameter, int max_parameter);
ORVE_API const char *dispatcher_mytag();
[[noreturn]] ORVE_API void dispatcher_rehandoff(const char *newtag);
// One packet of the link as the reader acts on it (command byte first, n bytes, the
// descriptor that came with it or -1); the descriptor is always taken over.
ORVE_API void dispatcher_handle_packet(const unsigned char *packet, int n, int fd);
ORVE_API void dispatcher_newstate(int state);
ORVE_API void dispatcher_stop();
ORVE_API int dispatcher_state();
ORVE_API int dispatcher_min_bits();
ORVE_API const char *dispatcher_bits_reject_msg();
ORVE_API void dispatcher_set_thread_creator(dispatcher_thread_creator fn);
ORVE_API void dispatcher_set_housekeeping_ms(int ms);

#endif
