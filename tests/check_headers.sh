#!/bin/sh
# Each installed header compiles on its own, with nothing but include/ on the search path: the
# C headers as C11 and as C++20, the C++ ones (they stop a C compiler with #error) as C++20.
# A header that reaches into lib/orve/ or leans on an include it does not make fails here. A
# table without an include guard (its includer defines the row macro) is checked through the
# header that includes it.
cc="$1"
cxx="$2"
include="$3"
fail=0
for h in "$include"/orve/*.h; do
  name="orve/$(basename "$h")"
  grep -q '^#ifndef ORVE_' "$h" || continue
  if ! grep -q '^#error' "$h"; then
    printf '#include <%s>\n' "$name" | "$cc" -std=c11 -Wall -Wextra -Werror -fsyntax-only -I"$include" -x c - ||
      { echo "not a self-contained C header: $name"; fail=1; }
  fi
  printf '#include <%s>\n' "$name" | "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$include" -x c++ - ||
    { echo "not a self-contained C++ header: $name"; fail=1; }
done
exit $fail
