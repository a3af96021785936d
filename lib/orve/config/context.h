/* context.h - the submission context as the configuration and rewriting layers see it, and the
 * global channel records that address rewriting treats as local.
 *
 * mm_context is the per-submission record that the envelope start allocates and the end of a
 * submission frees. This header declares the fields that address rewriting, mapping and URL
 * lookups read or write; the submission layer completes the same one definition with its own
 * fields. One context belongs to one thread.
 *
 * mm_context_default is the process-wide context on which the mm_ forms of the mmc_ operations
 * work; it is nil until the submission layer creates one, and every mm_ form then takes the
 * no-context path.
 *
 * mm_local_channel is the record of the local channel (nil before start-up has found it);
 * mm_extra_local_channel a second channel that rewriting treats as local (nil when none).
 *
 * Limits: mm_id_hash holds MM_ID_HASH_SIZE entries (the last one the table's header); the
 * channel names are counted texts of at most 256 characters.
 */
#ifndef ORVE_CONFIG_CONTEXT_H
#define ORVE_CONFIG_CONTEXT_H

#include <orve/orve_api.h>
#include <orve/orve_types.h>

#include <cstdint>

#include "core/reply.h"
#include "core/symtab.h"

struct mm_channel;

// Entries of the table of identifiers whose answer is already known.
constexpr int32_t MM_ID_HASH_SIZE = 9;

struct mm_log_misc_record {
    vstring transportinfo; // fields separated by '|'
};

struct mm_arguments_record {
    void *capture_stack;    // captured address nodes, pushed at the front
    vstring conversion_tag; // source conversion tags, comma-separated
};

struct mm_context {
    int32_t mm_context_debug;     // trace level of the submission
    int32_t mm_protocol_delay;    // protocol delay set for the submission
    int32_t mm_access_failure;    // an identifier check rejected a channel
    int32_t mm_reprocessing;      // the message is being reprocessed
    int32_t mm_via_alias;         // above 0: the address came from an alias expansion
    int32_t mm_rewrite_user_error; // error number a rule asked for
    vstring mm_right_default[2];  // right-hand default domains
    vstring mm_source_channel;    // channel names as text
    vstring mm_destination_channel;
    vstring mm_source_rules_channel;
    vstring mm_destination_rules_channel;
    vstring mm_destination_list_name;
    vstring mm_host;        // the host the last rewrite produced
    vstring mm_local_alias; // name the local host goes by in this submission
    rp_bufstruct mm_local_reply;
    vstring mm_header_charset8;
    vstring mm_language;
    vstring mm_dest_charset7;
    vstring mm_dest_charset8;
    sy_tableentry mm_id_hash[MM_ID_HASH_SIZE];
    bool mm_id_set[MM_ID_HASH_SIZE]; // per entry of mm_id_hash: the identifier is held
    int32_t mm_expectedblocks;
    int32_t mm_expectedlines;
    mm_log_misc_record mm_log_misc;
    vstring mm_mapped_return_address;
    vstring mm_preferred_language;
    int32_t mm_blocklimit;
    int32_t mm_recipientlimit;
    int32_t mm_recipientcutoff;
    void *mm_last_main;
    mm_arguments_record mm_arguments;
};

ORVE_API extern mm_context *mm_context_default;
ORVE_API extern mm_channel *mm_local_channel;
ORVE_API extern mm_channel *mm_extra_local_channel;

#endif
