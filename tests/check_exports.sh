#!/bin/sh
# Checks that liborve.so exports the public C API and engine entry points, and nothing of the
# internal helpers (hidden visibility by default). The names to find are listed one per line
# in tests/exports/*.txt: "c NAME" for a C symbol (exact name), "cxx NAME" for a C++ engine
# entry point (found inside its mangled name). Lines starting with '#' are comments.
lib="$1"
dir="$(dirname "$0")/exports"
syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
fail=0
for list in "$dir"/*.txt; do
  while read -r kind name; do
    case "$kind" in
      c) echo "$syms" | grep -qx "$name" || { echo "missing export: $name ($list)"; fail=1; } ;;
      cxx) echo "$syms" | grep -q "$name" || { echo "missing export: $name ($list)"; fail=1; } ;;
      ''|\#*) ;;
      *) echo "bad line in $list: $kind $name"; fail=1 ;;
    esac
  done < "$list"
done
# Internal helpers must not leak.
if echo "$syms" | grep -q 'deliver_fatal'; then echo "internal symbol exported"; fail=1; fi
exit $fail
