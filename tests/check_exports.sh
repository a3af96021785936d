#!/bin/sh
# Checks that liborve.so exports the public C API and engine entry points, and nothing of the
# internal helpers (hidden visibility by default). Two sources name what must be there:
#   - every function and variable that an installed header (include/orve/*.h) marks ORVE_API,
#     so that no declaration a program can include is left without its symbol;
#   - the lists in tests/exports/*.txt, one name a line: "c NAME" for a C symbol (exact name),
#     "cxx NAME" for a C++ engine entry point (found inside its mangled name). Lines starting
#     with '#' are comments.
lib="$1"
here="$(dirname "$0")"
dir="$here/exports"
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
# The names the installed headers declare: the identifier before the parameter list of an
# ORVE_API declaration, or before its ';' or '[' for a variable. C names must be exported as
# they are; C++ names (outside ORVE_BEGIN_C / extern "C") inside a mangled name.
declared=$(/usr/bin/python3 - "$here/../include/orve" <<'PY'
import pathlib, re, sys
for header in sorted(pathlib.Path(sys.argv[1]).glob("*.h")):
    text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", header.read_text(), flags=re.S)
    c_depth = 0
    for m in re.finditer(r"ORVE_BEGIN_C|ORVE_END_C|(ORVE_API\b[^;{]*)", text):
        if m.group(0) == "ORVE_BEGIN_C":
            c_depth += 1
        elif m.group(0) == "ORVE_END_C":
            c_depth -= 1
        else:
            decl = m.group(1)
            line_start = text[text.rfind("\n", 0, m.start()) + 1:m.start()]
            if "#define" in line_start:
                continue
            head = decl.split("(")[0] if "(" in decl else re.split(r"[\[;=]", decl)[0]
            name = re.findall(r"[A-Za-z_]\w*", head)[-1]
            kind = "c" if c_depth > 0 or "ORVE_EXTERN_C" in line_start else "cxx"
            print(kind, name, header.name)
PY
) || { echo "cannot read the installed headers"; exit 1; }
[ -n "$declared" ] || { echo "no declarations found in the installed headers"; exit 1; }
echo "$declared" | {
  bad=0
  while read -r kind name header; do
    case "$kind" in
      c) echo "$syms" | grep -qx "$name" || { echo "missing export: $name (include/orve/$header)"; bad=1; } ;;
      cxx) echo "$syms" | grep -q "$name" || { echo "missing export: $name (include/orve/$header)"; bad=1; } ;;
    esac
  done
  exit $bad
} || fail=1
# Internal helpers must not leak.
if echo "$syms" | grep -q 'deliver_fatal'; then echo "internal symbol exported"; fail=1; fi
exit $fail
