/* sizes.h - the layout check for programs built apart from the library: the byte sizes of the
 * shared records and, on request, the positions of chosen fields inside four of them.
 *
 * mm_set_size_array(size_array, deltas) always writes the 48 sizes. `deltas` then selects what
 * goes into sz_deltas, each entry the 32-bit byte offset of a field from its record's start
 * (the same on every run, unlike an address):
 *   0  mm_context: mm_right_default, mm_log_vstrings, mm_channel_addresses,
 *      mm_tmpchunk_position, mm_no_vacation, mm_log_misc, mm_message_header, mm_in_place,
 *      mm_operation_type, mm_outbound;
 *   1  qu_context: qu_encoding, qu_source_system, qu_sequence_number, qu_log_chanptr,
 *      qu_log_misc, qu_line_buffer, qu_local_reply, qu_flowthru_context, qu_deliver_by
 *      (entry 9 is left as it was);
 *   2  mm_channel: period, defaulthost, charset7, exproute, tick, ovrfy, notices, backoff,
 *      control, suppressfinal;
 *   3  the configuration record: return_debug, channel_table_size, map_names_size,
 *      monitor_paths_size, block_size, mm_dummydq, name_table_name, domain_match_url,
 *      averages_cache_size, options_hash.
 * Any other value leaves sz_deltas as it was. Nothing fails.
 */
#ifndef ORVE_QUEUE_SIZES_H
#define ORVE_QUEUE_SIZES_H

#include <orve/orve_api.h>

#include <cstdint>

struct mm_size_array {
    int32_t sz_match_wild_element, sz_ap_address_list, sz_ap_address, sz_ap_mailbox, sz_ap_mailbox_list,
        sz_ap_group, sz_ap_route_addr, sz_ap_route_list, sz_ap_addr_spec, sz_ap_local, sz_ap_domain,
        sz_ap_cache_entry, sz_mo_monitor_path, sz_he_header, sz_he_state, sz_da_line_context, sz_da_context,
        sz_da_describe, sz_mm_address, sz_mm_channel, sz_mm_conversion_type, sz_mm_master_record, sz_mm_context,
        sz_mm_alias_arguments, sz_mm_deliver_by_record, sz_mm_expression_cache, sz_mm_expression_eval,
        sz_mm_sieve, sz_qu_context, sz_qu_message_queue_entry, sz_he_recurrence, sz_log_misc,
        sz_he_header_display, sz_he_line_buffer, sz_he_header_options, sz_log_group_size_bins,
        sz_log_group_delay_bins, sz_log_channel_cstats, sz_log_channel_astats, sz_log_channel_info,
        sz_log_channel_node, sz_log_channel_misc, sz_log_channel_data_record, sz_log_channel_association_misc,
        sz_log_channel_association_info, sz_log_association_data_record, sz_log_channel_list, sz_content_control;
    int32_t sz_deltas[10];
};
constexpr int32_t MM_SIZE_ARRAY_SIZES = 48;
static_assert(sizeof(mm_size_array) == (MM_SIZE_ARRAY_SIZES + 10) * sizeof(int32_t), "mm_size_array layout");

ORVE_API void mm_set_size_array(mm_size_array *size_array, int32_t deltas);

#endif
