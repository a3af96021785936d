/* jbc_internal.h - the job-controller client's transport, shared by the requests module.
 *
 * converse / converse_add: one request line and its reply line on the main connection, with
 * up to JBC_TRIES tries (waits of 1, 2, 3, 4 seconds between them through os_centi_sleep,
 * never holding the mutex); ORVE__OK or ORVE__NET. The reply overwrites the request.
 * hello / hello_get_first: connect and log in (callers hold the connection's mutex).
 * read1line: one reply line (CR LF or LF dropped), its length, 0 on failure or empty line.
 * readline: one listing line (LF dropped, CR kept; long lines in pieces), 1, or 0 after
 * closing the main connection on a failed receive.
 * checksum: the login digest as 32 lowercase hex digits and a NUL (33 bytes).
 * jbc_fork_check: drops connections inherited over fork and remakes the pid text; every
 * request runs it first.
 */
#ifndef ORVE_NET_JBC_INTERNAL_H
#define ORVE_NET_JBC_INTERNAL_H

#include "net/jbc.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

namespace jbc {

// Bytes of the pid text buffer, NUL included; bytes of the hex digest with its NUL.
constexpr int PID_TEXT = 20;
constexpr int DIGEST_HEX = 33;
constexpr int DIGEST_BYTES = 16;
// Hundredths of a second per second of the waits between tries.
constexpr int CENTIS = 100;

extern int32_t Port;
extern uint32_t BindAddress;
extern sockaddr_in Server;
extern int32_t Timeout;
extern char Pidstr[PID_TEXT];
extern int Pidlen;
extern int Sock;
extern int Gf_Sock;
extern pthread_mutex_t Serialize;
extern pthread_mutex_t GFSerialize;

void jbc_fork_check();
void close_main();
void close_gf();
int converse(const char *chan, int chanlen, char *buffer, int buflen, int maxlen);
int converse_add(char *buffer, int buflen, int maxlen);
int hello(const char *chan, int chanlen);
int hello_get_first(const char *chan, int chanlen);
int read1line(int sock, char *buffer, int maxlen);
int readline(int sock, char *buffer, int maxlen);
void checksum(char letter, const char *pid, int pidlen, const char *chan, int chanlen,
              char *digest);
void queue_type(char letter, FAT_QueueType_t *type);
extern const char Waitletter[7];

// The login digest over the precalculated key state (jbc_digest.cpp): store the state of a
// key (the key itself is not kept), and the HMAC-MD5 of the concatenated parts.
void digest_precalc(const unsigned char *key, int keylen);
void digest_parts(const char *const parts[], const int lens[], int count,
                  unsigned char out[DIGEST_BYTES]);

// The wake-up datagram's host lookup (wqx_gethostbyname unless replaced; null restores it),
// and forgetting its socket, its address and whether a failure was reported, as a new process
// starts.
using host_lookup_routine = ::hostent *(*)(const char *name, int *res_errno);
host_lookup_routine set_host_lookup_routine(host_lookup_routine routine);
void wake_forget();

} // namespace jbc

#endif
