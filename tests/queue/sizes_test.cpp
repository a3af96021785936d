// The layout check record: every size slot against the record it names, the four sets of field
// offsets, and the selectors that leave the offsets alone.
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

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Fills a size record over a known byte pattern and compares what was written with sizeof and
// offsetof of the real records. One test covers the size slots, which do not depend on the
// selector, and the other covers the ten sz_deltas entries, which do. Both get their records from
// the same helper, so an entry that was never written still shows the pattern and can be told from
// a real offset.
constexpr int32_t UNTOUCHED = 0x5A5A5A5A;

// The whole record is set to the byte 0x5A before the call, and four such bytes read as an int32_t
// give 0x5A5A5A5A, the value of UNTOUCHED. The fill byte and that constant have to change
// together, or the checks for entries left alone would fail.
mm_size_array filled(int32_t deltas) {
    mm_size_array s;
    std::memset(&s, 0x5A, sizeof s);
    mm_set_size_array(&s, deltas);
    return s;
}

// Builds one table row from a slot and its record: SIZE_ROW(sz_he_state, he_state) gives the text
// "sz_he_state" for failure messages, a pointer to that member, and sizeof(he_state) as the wanted
// value.
#define SIZE_ROW(field, type) {#field, &mm_size_array::field, static_cast<int32_t>(sizeof(type))}

// The slots are reached through pointers to members, so one loop can read them all and a failure
// still names the slot and the selector.
TEST(SizeArray, EverySizeSlotHoldsItsRecordsSize) {
    struct row {
        const char *name;
        int32_t mm_size_array::*slot;
        int32_t want;
    } rows[] = {
        SIZE_ROW(sz_match_wild_element, match_wild_element),
        SIZE_ROW(sz_ap_address_list, ap_address_list),
        SIZE_ROW(sz_ap_address, ap_address),
        SIZE_ROW(sz_ap_mailbox, ap_mailbox),
        SIZE_ROW(sz_ap_mailbox_list, ap_mailbox_list),
        SIZE_ROW(sz_ap_group, ap_group),
        SIZE_ROW(sz_ap_route_addr, ap_route_addr),
        SIZE_ROW(sz_ap_route_list, ap_route_list),
        SIZE_ROW(sz_ap_addr_spec, ap_addr_spec),
        SIZE_ROW(sz_ap_local, ap_local),
        SIZE_ROW(sz_ap_domain, ap_domain),
        SIZE_ROW(sz_ap_cache_entry, ap_cache_entry),
        SIZE_ROW(sz_mo_monitor_path, mo_monitor_path),
        SIZE_ROW(sz_he_header, he_header),
        SIZE_ROW(sz_he_state, he_state),
        SIZE_ROW(sz_da_line_context, da_line_context),
        SIZE_ROW(sz_da_context, da_context),
        SIZE_ROW(sz_da_describe, da_describe),
        SIZE_ROW(sz_mm_address, mm_address),
        SIZE_ROW(sz_mm_channel, mm_channel),
        SIZE_ROW(sz_mm_conversion_type, mm_conversion_type),
        SIZE_ROW(sz_mm_master_record, mm_master_record),
        SIZE_ROW(sz_mm_context, mm_context),
        SIZE_ROW(sz_mm_alias_arguments, mm_alias_arguments),
        SIZE_ROW(sz_mm_deliver_by_record, mm_deliver_by_record),
        SIZE_ROW(sz_mm_expression_cache, mm_expression_cache),
        SIZE_ROW(sz_mm_expression_eval, mm_expression_eval),
        SIZE_ROW(sz_mm_sieve, mm_sieve),
        SIZE_ROW(sz_qu_context, qu_context),
        SIZE_ROW(sz_qu_message_queue_entry, qu_message_queue_entry),
        SIZE_ROW(sz_he_recurrence, he_recurrence),
        SIZE_ROW(sz_log_misc, log_misc),
        SIZE_ROW(sz_he_header_display, he_header_display),
        SIZE_ROW(sz_he_line_buffer, he_line_buffer),
        SIZE_ROW(sz_he_header_options, he_header_options),
        SIZE_ROW(sz_log_group_size_bins, log_group_size_bins),
        SIZE_ROW(sz_log_group_delay_bins, log_group_delay_bins),
        SIZE_ROW(sz_log_channel_cstats, log_channel_cstats),
        SIZE_ROW(sz_log_channel_astats, log_channel_astats),
        SIZE_ROW(sz_log_channel_info, log_channel_info),
        SIZE_ROW(sz_log_channel_node, log_channel_node),
        SIZE_ROW(sz_log_channel_misc, log_channel_misc),
        SIZE_ROW(sz_log_channel_data_record, log_channel_data_record),
        SIZE_ROW(sz_log_channel_association_misc, log_association_misc),
        SIZE_ROW(sz_log_channel_association_info, log_association_info),
        SIZE_ROW(sz_log_association_data_record, log_association_data_record),
        SIZE_ROW(sz_log_channel_list, log_channel_list),
        SIZE_ROW(sz_content_control, content_control),
    };
    // Ties the table to the declared number of slots: when MM_SIZE_ARRAY_SIZES grows without a new
    // row here, the test stops before comparing anything.
    ASSERT_EQ(sizeof rows / sizeof rows[0], static_cast<size_t>(MM_SIZE_ARRAY_SIZES));
    // Every selector writes the sizes, known or not.
    for (int32_t deltas : {0, 1, 2, 3, 7, -1}) {
        // A fresh record for each selector keeps sizes written by an earlier call from hiding a
        // slot that this call missed.
        mm_size_array s = filled(deltas);
        for (const row &r : rows)
            EXPECT_EQ(s.*r.slot, r.want) << r.name << " deltas " << deltas;
    }
    // Records whose size a stored file or a peer depends on.
    mm_size_array s = filled(7);
    // The rows above take their wanted value from sizeof, so they follow a record when its layout
    // changes. These two expectations are worked out independently, one from the entry count and
    // pointer size and one as a plain number, so a changed layout fails here.
    EXPECT_EQ(s.sz_he_header, HE_HEADER_ENTRIES * static_cast<int32_t>(sizeof(void *)));
    EXPECT_EQ(s.sz_log_channel_association_info, 148);
}

// Selectors 0 to 3 pick mm_context, qu_context, mm_channel and mm_master_record in that order. The
// order of the fields in a row matters, because position i is compared with sz_deltas[i].
TEST(SizeArray, DeltasGiveFieldOffsetsOrAreLeftAlone) {
    struct row {
        int32_t deltas;
        std::vector<size_t> want; // shorter than ten: the rest stays untouched
    } rows[] = {
        {0,
         {offsetof(mm_context, mm_right_default), offsetof(mm_context, mm_log_vstrings),
          offsetof(mm_context, mm_channel_addresses), offsetof(mm_context, mm_tmpchunk_position),
          offsetof(mm_context, mm_no_vacation), offsetof(mm_context, mm_log_misc),
          offsetof(mm_context, mm_message_header), offsetof(mm_context, mm_in_place),
          offsetof(mm_context, mm_operation_type), offsetof(mm_context, mm_outbound)}},
        {1,
         {offsetof(qu_context, qu_encoding), offsetof(qu_context, qu_source_system),
          offsetof(qu_context, qu_sequence_number), offsetof(qu_context, qu_log_chanptr),
          offsetof(qu_context, qu_log_misc), offsetof(qu_context, qu_line_buffer),
          offsetof(qu_context, qu_local_reply), offsetof(qu_context, qu_flowthru_context),
          offsetof(qu_context, qu_deliver_by)}},
        {2,
         {offsetof(mm_channel, period), offsetof(mm_channel, defaulthost), offsetof(mm_channel, charset7),
          offsetof(mm_channel, exproute), offsetof(mm_channel, tick), offsetof(mm_channel, ovrfy),
          offsetof(mm_channel, notices), offsetof(mm_channel, backoff), offsetof(mm_channel, control),
          offsetof(mm_channel, suppressfinal)}},
        {3,
         {offsetof(mm_master_record, return_debug), offsetof(mm_master_record, channel_table_size),
          offsetof(mm_master_record, map_names_size), offsetof(mm_master_record, monitor_paths_size),
          offsetof(mm_master_record, block_size), offsetof(mm_master_record, mm_dummydq),
          offsetof(mm_master_record, name_table_name), offsetof(mm_master_record, domain_match_url),
          offsetof(mm_master_record, averages_cache_size), offsetof(mm_master_record, options_hash)}},
        {4, {}},
        {7, {}},
        {-1, {}},
    };
    for (const row &r : rows) {
        mm_size_array s = filled(r.deltas);
        for (size_t i = 0; i < 10; i++) {
            // Selector 1 lists nine offsets, so entries 0 to 8 must match them and entry 9 must
            // still be UNTOUCHED. For 4, 7 and -1 the list is empty and all ten entries must keep
            // the pattern.
            int32_t want = i < r.want.size() ? static_cast<int32_t>(r.want[i]) : UNTOUCHED;
            EXPECT_EQ(s.sz_deltas[i], want) << "deltas " << r.deltas << " entry " << i;
        }
    }
    // Ten different fields: no entry repeats its neighbour.
    mm_size_array s = filled(0);
    // Starts at 1 because each entry is compared with the one before it. Only neighbours in the
    // mm_context set are checked, which catches a field entered twice in a row.
    for (size_t i = 1; i < 10; i++)
        EXPECT_NE(s.sz_deltas[i], s.sz_deltas[i - 1]);
}

} // namespace
