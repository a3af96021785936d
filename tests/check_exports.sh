#!/bin/sh
# Checks that liborve.so exports the public C API and engine entry points, and nothing of the
# internal helpers (hidden visibility by default).
lib="$1"
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
fail=0
for want in version generate_banner os_environment os_malloc os_free os_lock_mutex \
            orve_set_fatal_handler ascii_convert_to_lowercase; do
  echo "$syms" | grep -qx "$want" || { echo "missing export: $want"; fail=1; }
done
# C++ engine entry points are exported under their mangled names.
echo "$syms" | grep -q 'catvstring' || { echo "missing export: catvstring"; fail=1; }
for want in ap_parse ap_fixup_parse ap_dispose_address_list ap_mailbox_ref_to_vstring; do
  echo "$syms" | grep -q "$want" || { echo "missing export: $want"; fail=1; }
done
# Internal helpers must not leak.
if echo "$syms" | grep -q 'deliver_fatal'; then echo "internal symbol exported"; fail=1; fi
exit $fail
