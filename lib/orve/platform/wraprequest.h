/* wraprequest.h - the connection access record: one client connection as the access control
 * and the SASL glue see it.
 *
 * The record (WrapRequest, its two HostInfo ends) is in <orve/wraprequest.h>. The host name
 * text is the address text: no name lookups are made here.
 *
 *   WrapRequest_FromTransportInfo(record, text, length)
 *       fills both ends from a transport text of `length` bytes (no NUL needed) of the form
 *       "TCP|<local address>|<local port>|<remote address>|<remote port>": exactly five
 *       fields, "TCP" in any case, dotted IPv4 addresses, decimal ports 0..65535. 0 when it
 *       was understood; -1 otherwise (an IPv6 address, a missing field, a bad number), and
 *       then both ends have family 0, empty address texts and no name. The socket and the
 *       service are not touched. The ends are overwritten: call WrapRequest_Cleanup before
 *       filling a record again.
 *   WrapRequest_Cleanup(record)  frees the name texts and empties both ends; 0. A record
 *       that was zero-filled, or cleaned already, may be cleaned again.
 */
#ifndef ORVE_PLATFORM_WRAPREQUEST_H
#define ORVE_PLATFORM_WRAPREQUEST_H

#include <orve/orve_api.h>
#include <orve/wraprequest.h>

ORVE_API int WrapRequest_FromTransportInfo(WrapRequest *record, const char *text, int length);
ORVE_API int WrapRequest_Cleanup(WrapRequest *record);

#endif
