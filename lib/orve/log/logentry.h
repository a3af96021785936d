/* logentry.h - pending message log entries: the record, queuing one entry, and the registered
 * routines that write the entries, close the log and switch its tracing.
 *
 * log_queue_entry appends one entry to the caller's queue (head `last` names the tail); its
 * texts are slices of the caller's entry-string list, and a null channel name gives a blank
 * field. Entries of one queue may share the slice of an equal text (the return address, the
 * empty ORCPT), so an entry's text is changed only by storing a fresh segment, never in place.
 * log_dispose_entries frees a queue without writing it; an entry lives from its queuing until
 * then. Entries come from a process-wide pool that grows in blocks and keeps every entry it
 * ever handed out (as many as were pending at once), so a freed queue of any size is taken back
 * whole and reused; with malloc_check bit 2 set before the first entry each entry is allocated
 * and freed on its own instead. log_make_entries, log_close_log and log_debug_control go through the
 * routines that the message log registers (log_set_routines); without them they do nothing
 * (log_make_entries then frees the queue and returns true; log_close_log returns true).
 *
 * Settings: log_format (LOG_FORMAT_NONNULL writes an empty return address as "<>"),
 * log_local_host (appended with an at-sign to addresses without one, when not empty).
 */
#ifndef ORVE_LOG_LOGENTRY_H
#define ORVE_LOG_LOGENTRY_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "config/context.h"
#include "syntax/header_store.h"

constexpr int32_t LOG_FORMAT_NONNULL = 2;
// Limit of the xtext-encoded ORCPT text.
constexpr int32_t LOG_ORCPT_LIMIT = 256;

struct log_entry_type {
    log_entry_type *last;
    log_entry_type *next;
    ch_chancode source_channel;
    ch_chancode dest_channel;
    segstring source, dest, origdest, interdest, initialdest, diag, filter;
    int32_t delivery_receipts;
    char action;
    bool save;
    int32_t queued; // in a queue's first entry: how many entries the queue holds
};

ORVE_API extern int32_t log_format;
ORVE_API extern vstring log_local_host;

ORVE_API void log_queue_entry(const char *channel1, const char *channel2, char action,
                              const vstring *address1, const vstring *address2,
                              const vstring *address3, bool save, log_entry_type **log_queue,
                              vstringl **log_string);
// log_queue_entry with the source channel given as its whole blank-padded field (a name
// shorter than the field ends at a blank or a NUL), as the queue reader holds it: the result
// is the same, without scanning the name for its end.
void log_queue_entry_field(const ch_chancode &channel1, const char *channel2, char action,
                           const vstring *address1, const vstring *address2, const vstring *address3,
                           bool save, log_entry_type **log_queue, vstringl **log_string);
ORVE_API void log_dispose_entries(log_entry_type **log_queue, vstringl **log_string);

using log_make_entries_routine = bool (*)(log_entry_type **entries, vstringl **estrings,
                                          he_line_buffer **header_ptr, int32_t log_size,
                                          int32_t sensitivity, vstring *time_stamp,
                                          const vstring *message_id, const vstring *filename,
                                          const vstring *username, const vstring *source_system,
                                          log_misc *misc, bool save);
struct log_routines {
    log_make_entries_routine make_entries;
    bool (*close_log)();
    void (*debug_control)(int32_t level);
};
ORVE_API void log_set_routines(const log_routines *routines);
// True when the message log's routines are registered.
ORVE_API bool log_routines_registered();

ORVE_API bool log_make_entries(log_entry_type **entries, vstringl **estrings,
                               he_line_buffer **header_ptr, int32_t log_size, int32_t sensitivity,
                               vstring *time_stamp, const vstring *message_id,
                               const vstring *filename, const vstring *username,
                               const vstring *source_system, log_misc *misc, bool save);
ORVE_API bool log_close_log();
ORVE_API void log_debug_control(int32_t level);

#endif
