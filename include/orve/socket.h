/* orve/socket.h - the socket calls a program's own listener needs (C++).
 *
 *   wqx_assign(sd)   adopts a descriptor that the program made or accepted itself: its socket
 *                    context is reset (time-out, counters, TLS state), SIGPIPE is ignored and
 *                    the descriptor becomes non-blocking, so that the library's socket routines
 *                    and their time-outs apply to it. Returns sd; -1 with errno EMFILE when its
 *                    context cannot be had (the descriptor stays open).
 *   wqx_close(sd)    ends an adopted socket: the dispatcher refresh when it has a dispatcher
 *                    index, the end of TLS, then close(sd); 0, or -1 with errno from close.
 */
#ifndef ORVE_SOCKET_H
#define ORVE_SOCKET_H

#ifndef __cplusplus
#error "<orve/socket.h> declares C++ entry points"
#endif

#include <orve/orve_api.h>

ORVE_API int wqx_assign(int newsd);
ORVE_API int wqx_close(int sd);

#endif
