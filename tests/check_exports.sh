#!/bin/sh
# Checks that liborve.so exports the public C API and engine entry points, and nothing of the
# internal helpers (hidden visibility by default).
lib="$1"
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
fail=0
for want in version generate_banner os_environment os_malloc os_free os_lock_mutex \
            orve_set_fatal_handler ascii_convert_to_lowercase setlocale; do
  echo "$syms" | grep -qx "$want" || { echo "missing export: $want"; fail=1; }
done
# C++ engine entry points are exported under their mangled names.
for want in catvstring os_close_file_checked \
            os_search_database os_make_database_entry os_database_increment_atomic \
            os_open_database os_create_share_memory os_get_share_info os_get_sequence_number \
            os_open_file_read os_close_bsfile os_channel_debug os_lock_list os_dump_track \
            os_find_param_opt os_remove_tmp_share_file \
            mm_read_alias_file mm_bigget_string mm_read_general_file mm_search_database \
            mm_read_fruits_file mm_parse_host_line mm_status_string_to_value \
            mm_write_options_file mm_output_options_file he_find_label he_get_label \
            md_cl_get_hash md_hash_name; do
  echo "$syms" | grep -q "$want" || { echo "missing export: $want"; fail=1; }
done
# Internal helpers must not leak.
if echo "$syms" | grep -q 'deliver_fatal'; then echo "internal symbol exported"; fail=1; fi
exit $fail
