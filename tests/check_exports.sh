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
for want in catvstring encdec_init encode_bigvstring decode_bigvstring encdec_one hugeencdec_one \
            vstring_to_ps vstringsearch_new bigvstringsearch_new vstringsearch bigvstringsearch \
            get_content_encoding put_content_encoding get_content_mode put_content_mode \
            get_content_type get_content_disposition put_content_type put_content_disposition \
            put_content_type_cchar; do
  echo "$syms" | grep -q "$want" || { echo "missing export: $want"; fail=1; }
done
# Internal helpers must not leak.
if echo "$syms" | grep -q 'deliver_fatal'; then echo "internal symbol exported"; fail=1; fi
if echo "$syms" | grep -q 'base64_encode_groups'; then echo "internal symbol exported"; fail=1; fi
exit $fail
