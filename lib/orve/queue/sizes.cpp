/* sizes.cpp - mm_set_size_array: record sizes and field offsets for the layout check of
 * separately built programs (see sizes.h). Only sizeof and offsetof of the records are taken
 * here; nothing of the areas named is called.
 */
#include "queue/sizes.h"

#include "config/channel.h"
#include "config/context.h"
#include "config/master.h"
#include "core/wild.h"
#include "log/circuit.h"
#include "log/counter_queries.h"
#include "log/sections.h"
#include "mime/describe.h"
#include "mime/line_convert.h"
#include "mime/walk.h"
#include "queue/qu_context.h"
#include "rewrite/conversion.h"
#include "syntax/address.h"
#include "syntax/header_options.h"
#include "syntax/header_read.h"
#include "syntax/header_store.h"
#include "syntax/recurrence.h"

#include <cstddef>
#include <cstring>

namespace {

// Reports the compiled layout of the library's shared records so that a separately built program
// can compare it with its own. The sizes and offsets are compile-time constants taken from the
// included headers, so the result describes the build of the library, not any live record. One
// call copies the whole size table to the front of the caller's record, then lets the selector
// pick at most one offset table for the tail. No state is kept between calls, and only the
// caller's record is written.
template <typename T> constexpr int32_t size_of() { return static_cast<int32_t>(sizeof(T)); }

// The position in this table is the entry number the caller sees in sz_deltas, so reordering or
// inserting a line changes the meaning of the later entries for programs already built. The casts
// bring size_t down to the record's fixed 32-bit entries.
constexpr int32_t context_offsets[10] = {
    static_cast<int32_t>(offsetof(mm_context, mm_right_default)),
    static_cast<int32_t>(offsetof(mm_context, mm_log_vstrings)),
    static_cast<int32_t>(offsetof(mm_context, mm_channel_addresses)),
    static_cast<int32_t>(offsetof(mm_context, mm_tmpchunk_position)),
    static_cast<int32_t>(offsetof(mm_context, mm_no_vacation)),
    static_cast<int32_t>(offsetof(mm_context, mm_log_misc)),
    static_cast<int32_t>(offsetof(mm_context, mm_message_header)),
    static_cast<int32_t>(offsetof(mm_context, mm_in_place)),
    static_cast<int32_t>(offsetof(mm_context, mm_operation_type)),
    static_cast<int32_t>(offsetof(mm_context, mm_outbound)),
};
// One entry shorter than the other three tables. Selecting it fills sz_deltas[0] to sz_deltas[8]
// and does not touch sz_deltas[9], so a caller that compares all ten must set the last one
// beforehand.
constexpr int32_t queue_offsets[9] = {
    static_cast<int32_t>(offsetof(qu_context, qu_encoding)),
    static_cast<int32_t>(offsetof(qu_context, qu_source_system)),
    static_cast<int32_t>(offsetof(qu_context, qu_sequence_number)),
    static_cast<int32_t>(offsetof(qu_context, qu_log_chanptr)),
    static_cast<int32_t>(offsetof(qu_context, qu_log_misc)),
    static_cast<int32_t>(offsetof(qu_context, qu_line_buffer)),
    static_cast<int32_t>(offsetof(qu_context, qu_local_reply)),
    static_cast<int32_t>(offsetof(qu_context, qu_flowthru_context)),
    static_cast<int32_t>(offsetof(qu_context, qu_deliver_by)),
};
// The offsets follow the order promised in sizes.h, which is not checked by the compiler: a
// swapped pair still builds but reports the wrong field.
constexpr int32_t channel_offsets[10] = {
    static_cast<int32_t>(offsetof(mm_channel, period)),
    static_cast<int32_t>(offsetof(mm_channel, defaulthost)),
    static_cast<int32_t>(offsetof(mm_channel, charset7)),
    static_cast<int32_t>(offsetof(mm_channel, exproute)),
    static_cast<int32_t>(offsetof(mm_channel, tick)),
    static_cast<int32_t>(offsetof(mm_channel, ovrfy)),
    static_cast<int32_t>(offsetof(mm_channel, notices)),
    static_cast<int32_t>(offsetof(mm_channel, backoff)),
    static_cast<int32_t>(offsetof(mm_channel, control)),
    static_cast<int32_t>(offsetof(mm_channel, suppressfinal)),
};
// These are offsets within mm_master_record itself, so no configuration has to be loaded before
// they are asked for.
constexpr int32_t master_offsets[10] = {
    static_cast<int32_t>(offsetof(mm_master_record, return_debug)),
    static_cast<int32_t>(offsetof(mm_master_record, channel_table_size)),
    static_cast<int32_t>(offsetof(mm_master_record, map_names_size)),
    static_cast<int32_t>(offsetof(mm_master_record, monitor_paths_size)),
    static_cast<int32_t>(offsetof(mm_master_record, block_size)),
    static_cast<int32_t>(offsetof(mm_master_record, mm_dummydq)),
    static_cast<int32_t>(offsetof(mm_master_record, name_table_name)),
    static_cast<int32_t>(offsetof(mm_master_record, domain_match_url)),
    static_cast<int32_t>(offsetof(mm_master_record, averages_cache_size)),
    static_cast<int32_t>(offsetof(mm_master_record, options_hash)),
};

// N is deduced from the source table, so tables of different lengths share this one copy routine.
// The destination is fixed at ten entries, so N must not exceed 10.
template <size_t N> void put(int32_t (&to)[10], const int32_t (&from)[N]) {
    // The loop ends at the source's length and does not pad: with N = 9 the last index written is
    // 8.
    for (size_t i = 0; i < N; i++)
        to[i] = from[i];
}

} // namespace

// The caller owns the record and must pass a valid pointer, since it is written without a null
// test.
void mm_set_size_array(mm_size_array *s, int32_t deltas) {
    // Each value must stand at the position of its sz_ member in mm_size_array, because the table
    // is copied as one block and not by name. A type added in only one of the two places shifts
    // the meaning of what follows; too few values here would still compile, with zeros at the end.
    const int32_t sizes[MM_SIZE_ARRAY_SIZES] = {
        size_of<match_wild_element>(),
        size_of<ap_address_list>(),
        size_of<ap_address>(),
        size_of<ap_mailbox>(),
        size_of<ap_mailbox_list>(),
        size_of<ap_group>(),
        size_of<ap_route_addr>(),
        size_of<ap_route_list>(),
        size_of<ap_addr_spec>(),
        size_of<ap_local>(),
        size_of<ap_domain>(),
        size_of<ap_cache_entry>(),
        size_of<mo_monitor_path>(),
        size_of<he_header>(),
        size_of<he_state>(),
        size_of<da_line_context>(),
        size_of<da_context>(),
        size_of<da_describe>(),
        size_of<mm_address>(),
        size_of<mm_channel>(),
        size_of<mm_conversion_type>(),
        size_of<mm_master_record>(),
        size_of<mm_context>(),
        size_of<mm_alias_arguments>(),
        size_of<mm_deliver_by_record>(),
        size_of<mm_expression_cache>(),
        size_of<mm_expression_eval>(),
        size_of<mm_sieve>(),
        size_of<qu_context>(),
        size_of<qu_message_queue_entry>(),
        size_of<he_recurrence>(),
        size_of<log_misc>(),
        size_of<he_header_display>(),
        size_of<he_line_buffer>(),
        size_of<he_header_options>(),
        size_of<log_group_size_bins>(),
        size_of<log_group_delay_bins>(),
        size_of<log_channel_cstats>(),
        size_of<log_channel_astats>(),
        size_of<log_channel_info>(),
        size_of<log_channel_node>(),
        size_of<log_channel_misc>(),
        size_of<log_channel_data_record>(),
        size_of<log_association_misc>(),
        size_of<log_association_info>(),
        size_of<log_association_data_record>(),
        size_of<log_channel_list>(),
        size_of<content_control>(),
    };
    // The record is the 48 sizes in this order, then the deltas.
    static_assert(offsetof(mm_size_array, sz_deltas) == sizeof sizes);
    // Copies 48 * 4 = 192 bytes, which ends exactly where sz_deltas begins. It comes before the
    // switch, so the sizes are delivered for an unknown selector too.
    std::memcpy(s, sizes, sizeof sizes);
    switch (deltas) {
    case 0: put(s->sz_deltas, context_offsets); break;
    case 1: put(s->sz_deltas, queue_offsets); break;
    case 2: put(s->sz_deltas, channel_offsets); break;
    case 3: put(s->sz_deltas, master_offsets); break;
    default: break;
    }
}
