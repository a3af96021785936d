/* reverse.h - reverse address lookup: the cache of directory answers, its record free list,
 * and the reversal of one envelope address.
 *
 * mm_reverse_arguments is one cached directory answer. Records come from a free list of at
 * most MM_REVERSE_FREE_MAX records (mm_new_reverse_entry / mm_dispose_reverse_entry), kept
 * under the mutex of mm_known_reverse_hash; with allocation checking (malloc_check bit 2)
 * every record is allocated and freed on its own. A record's contents are not cleared when it
 * is taken. The capture list of an answer is shared by the cache entry and its readers: the
 * `generation` word of its first node counts the holders, changed only under the cache mutex,
 * and the last release gives the list back.
 *
 * mmc_reverse_address(context, adr, force_reverse_url, override_postmaster, capture):
 * reverse database and mapping before rewriting (destination channel asks for reversal,
 * REVERSE_ENVELOPE, USE_REVERSE_DATABASE bit 2), rewriting, the REVERSE_URL directory lookup
 * (with its cache), reverse database and mapping after rewriting (bit 1) with the automatic
 * reverse and forward entries. No status: `adr` holds the result; the context's reply is left
 * as the rewriting set it.
 *
 * The bits of USE_REVERSE_DATABASE are named MM_REVERSE_* below. Traces are written when the
 * context's trace level (mm_context_debug, else mm_environment.debug) is above 1.
 */
#ifndef ORVE_REWRITE_REVERSE_H
#define ORVE_REWRITE_REVERSE_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "config/context.h"
#include "config/master.h"

constexpr int32_t MM_REVERSE_AFTER = 0x1;            // lookup after rewriting
constexpr int32_t MM_REVERSE_BEFORE = 0x2;           // lookup before rewriting
constexpr int32_t MM_REVERSE_FORWARD_HEADERS = 0x4;  // forward-pointing header lines too
constexpr int32_t MM_REVERSE_MAP_CHANNELS = 0x8;     // mapping probe starts with channel names
constexpr int32_t MM_REVERSE_DB_CHANNELS = 0x10;     // database key starts with channel names
constexpr int32_t MM_REVERSE_MAP_AFTER_DB = 0x20;    // mapping also after a database match
constexpr int32_t MM_REVERSE_MESSAGE_IDS = 0x40;     // message-id lines take part
constexpr int32_t MM_REVERSE_DB_NO_SOURCE = 0x80;    // database key without the source channel
constexpr int32_t MM_REVERSE_MAP_NO_SOURCE = 0x100;  // probe without the source channel
constexpr int32_t MM_REVERSE_HEADER_NAMES = 0x200;   // header: database value's display name
constexpr int32_t MM_REVERSE_NO_DB_AFTER = 0x400;    // database not consulted after rewriting
constexpr int32_t MM_REVERSE_NO_DB_BEFORE = 0x800;   // database not consulted before rewriting

constexpr int32_t MM_REVERSE_FREE_MAX = 257;     // records kept on the free list
constexpr int32_t MM_REVERSE_DATE_BELOW = 216;   // automatic entries get a date comment below this
constexpr int32_t MM_REVERSE_KEY_MAX = 256;      // longest key of an automatic reverse entry
constexpr int32_t MM_REVERSE_URL_MAX = 1024;     // longest expanded REVERSE_URL
constexpr int32_t MM_MALLOC_CHECK_RECORDS = 2;   // malloc_check bit: no free lists

struct mm_reverse_arguments {
    mm_reverse_arguments *link;
    vstring equiv;
    vstring name;
    vstring canonical;
    vstring preferred_language;
    vstring override_postmaster;
    vstring source_conversion_tag;
    int32_t sourceblocklimit, recipientlimit, recipientcutoff;
    vstringl *capture;
};

ORVE_API extern mm_reverse_arguments *mm_reverse_entry_cache;
ORVE_API extern int32_t mm_reverse_entry_cache_use;

ORVE_API void mm_new_reverse_entry(mm_reverse_arguments **entry);
ORVE_API void mm_dispose_reverse_entry(void *entry);

ORVE_API void mm_add_reverse_url_cache_entry(const vstring *adr1, const vstring *adr2,
                                             const vstring *canonical, const vstring *name2,
                                             vstringl *capture, int32_t recipientlimit,
                                             int32_t recipientcutoff, int32_t sourceblocklimit,
                                             const vstring *preferred_language,
                                             const vstring *override_postmaster,
                                             const vstring *source_conversion_tag,
                                             int32_t current_time);
ORVE_API bool mmc_get_reverse_url_cache_entry(mm_context *context, const vstring *adr1,
                                              vstring *adr2, vstring *canonical, vstring *name2,
                                              vstring *override_postmaster,
                                              vstring *source_conversion_tag, bool capture,
                                              int32_t current_time);

ORVE_API void mmc_reverse_address(mm_context *context, vstring *adr, int32_t force_reverse_url,
                                  vstring *override_postmaster, bool capture);

// ---- shared with the header rewriting ----
namespace orve::reverse {

// The trace level of a context (mm_context_debug, else mm_environment.debug).
int32_t trace_level(const mm_context *context);
// The channel-name prefix of a key or probe: source and "|" (unless `no_source`), destination
// and "|", each only when not empty; nothing unless `with_channels`.
void channel_prefix(vstring *out, const mm_context *context, bool with_channels, bool no_source);
// True when the reverse mapping is present.
bool reverse_mapping_present(const mm_master_record &m);
// True when a handle names a present mapping.
bool mapping_present(const mm_master_record &m, int32_t handle);
// The value of a reverse database match rendered as one mailbox (route, local part, domain),
// or its text without comments when it is not exactly one mailbox.
void database_value_address(const vstring *value, vstring *out);
// Stores an automatic reverse entry (key -> value with a date comment when short) and, when
// asked, a forward entry (m -> f); each result traced.
void automatic_entries(const vstring *key, const vstring *m, const vstring *f, bool reverse_entry,
                       bool forward_entry, int32_t debug);

} // namespace orve::reverse

#endif
