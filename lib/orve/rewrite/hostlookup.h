/* hostlookup.h - host and channel lookup.
 *
 * mm_lookup_host: the channel whose host line named `host` (case-blind, at most 128
 * characters), nil when the host is unknown or the caller lacks an identifier in the channel's
 * first identifier list. For a host from a later host line of the channel, `route` receives
 * the line's routing name; the channel's official host leaves `route` alone. Identifiers in
 * the context's mm_id_hash are decided by mm_id_set; the others are asked of the system
 * (os_user_info), whose refusal alone sets mm_access_failure. All four slots are examined.
 * mm_lookup_channel: the record of a 32-character blank-padded channel name among entries
 * 1..channel_table_use; mm_lookup_channel_text does the same for a counted name.
 * Both take no lock: the tables are read-only after start-up.
 */
#ifndef ORVE_REWRITE_HOSTLOOKUP_H
#define ORVE_REWRITE_HOSTLOOKUP_H

#include <orve/channel.h>
#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include "config/channel.h"
#include "config/context.h"

ORVE_API mm_channel *mm_lookup_host(mm_context *context, const vstring *host, vstring *route);

#endif
