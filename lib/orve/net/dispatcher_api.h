/* dispatcher_api.h - the DISPATCHER_* service calls: a service object with a handler and an
 * optional shutdown callback; DISPATCHER_run serves handed-over connections, one detached
 * handler thread each, until the daemon sends SHUTDOWN or STOP or the link ends.
 *
 * Status codes (DISPATCHER_error gives their texts): 0 no error, 1 bad argument, 2 MTA set-up
 * failed, 3 internal error, 4 no connection to the daemon, 5 text cut to fit, 6 out of
 * sequence. Connection calls answer -1 with errno EBADF for a null connection. The API does
 * no TLS: InitTLS tells the handler that the daemon asked for it.
 */
#ifndef ORVE_NET_DISPATCHER_API_H
#define ORVE_NET_DISPATCHER_API_H

#include <orve/orve_api.h>

#include <cstddef>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

struct DISPATCHER_Service_struct;
struct DISPATCHER_Conn_struct;
typedef struct DISPATCHER_Service_struct DISPATCHER_Service_t;
typedef struct DISPATCHER_Conn_struct DISPATCHER_Conn_t;

struct DISPATCHER_Service_struct {
    char ServiceName[16];
    char Parameter[256];
    int (*ShutdownWarn)(DISPATCHER_Service_t *);
    int (*Handler)(DISPATCHER_Conn_t *);
    int EventFlagNum;
    int TLSMinBits;
    char TLSMinBitsRejectMsg[256];
    pthread_attr_t ThreadAttrs;
    int DispatcherConn;
    pthread_cond_t CountCond;
    pthread_mutex_t CountMutex;
    int ConnCount;
    int State;
};

struct DISPATCHER_Conn_struct {
    int SocketDescriptor;
    int ConnIndex;
    int TraceOn;
    int InitTLS;
    pthread_t ConnThread;
    DISPATCHER_Service_t *Service;
};

ORVE_BEGIN_C
ORVE_API int DISPATCHER_init(DISPATCHER_Service_t **service);
ORVE_API int DISPATCHER_free(DISPATCHER_Service_t *service);
ORVE_API int DISPATCHER_get_parameter(DISPATCHER_Service_t *service, char *buffer, int size);
ORVE_API int DISPATCHER_get_service(DISPATCHER_Service_t *service, char *buffer, int size);
ORVE_API int DISPATCHER_set_service(DISPATCHER_Service_t *service, const char *name);
ORVE_API int DISPATCHER_get_stacksize(DISPATCHER_Service_t *service, size_t *size);
ORVE_API int DISPATCHER_set_stacksize(DISPATCHER_Service_t *service, size_t size);
ORVE_API int DISPATCHER_set_shutdown_cb(DISPATCHER_Service_t *service,
                                        int (*routine)(DISPATCHER_Service_t *));
ORVE_API int DISPATCHER_set_handler_cb(DISPATCHER_Service_t *service,
                                       int (*routine)(DISPATCHER_Conn_t *));
ORVE_API int DISPATCHER_run(DISPATCHER_Service_t *service);
ORVE_API int DISPATCHER_get_socket(DISPATCHER_Conn_t *conn);
ORVE_API long DISPATCHER_read(DISPATCHER_Conn_t *conn, void *buffer, size_t size);
ORVE_API long DISPATCHER_peek(DISPATCHER_Conn_t *conn, void *buffer, size_t size);
ORVE_API long DISPATCHER_write(DISPATCHER_Conn_t *conn, const void *buffer, size_t size);
ORVE_API int DISPATCHER_getsockname(DISPATCHER_Conn_t *conn, struct sockaddr *addr,
                                    socklen_t *addrlen);
ORVE_API int DISPATCHER_getpeername(DISPATCHER_Conn_t *conn, struct sockaddr *addr,
                                    socklen_t *addrlen);
ORVE_API struct hostent *DISPATCHER_gethostbyaddr(const void *addr, int len, int type,
                                                  int *res_errno);
ORVE_API struct hostent *DISPATCHER_gethostbyname(const char *name, int *res_errno);
ORVE_API int DISPATCHER_conn_index(DISPATCHER_Conn_t *conn);
ORVE_API int DISPATCHER_thread_index(void);
ORVE_API const char *DISPATCHER_error(int code);
ORVE_END_C

// Seam for tests: how handler threads are created (pthread_create unless set).
ORVE_API void DISPATCHER_set_thread_creator(int (*fn)(pthread_t *, const pthread_attr_t *,
                                                      void *(*)(void *), void *));

#endif
