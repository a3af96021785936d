/* orve/wraprequest.h - the connection access record (C++): one client connection as the access
 * control and the SASL glue see it. The SMTP server keeps one per session in its context
 * (<orve/smtp.h>) and fills it itself; a program only needs the layout.
 *
 * A WrapRequest names the connection's socket, the service and both ends. Each end is a
 * HostInfo: its IPv4 socket address, the address as dotted text (at most 19 characters and a
 * NUL), a host name text and a pointer back to the record.
 */
#ifndef ORVE_WRAPREQUEST_H
#define ORVE_WRAPREQUEST_H

#ifndef __cplusplus
#error "<orve/wraprequest.h> is a C++ record"
#endif

#include <netinet/in.h>

// Room of an address text with its NUL.
constexpr int WRAP_ADDRESS_BYTES = 20;
// Room of the service name with its NUL.
constexpr int WRAP_SERVICE_BYTES = 32;

struct WrapRequest;

struct HostInfo {
    sockaddr_in sinAddr;
    char szAddr[WRAP_ADDRESS_BYTES];
    char *pszName;
    WrapRequest *pwr;
};

struct WrapRequest {
    int s; // the connection's socket; -1 = none
    char szService[WRAP_SERVICE_BYTES];
    HostInfo hiServer;
    HostInfo hiClient;
};

#endif
