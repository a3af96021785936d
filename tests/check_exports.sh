#!/bin/sh
# Checks that liborve.so exports the public C API and engine entry points, and nothing of the
# internal helpers (hidden visibility by default). Two sources name what must be there:
#   - every function and variable that an installed header (include/orve/*.h) marks ORVE_API,
#     so that no declaration a program can include is left without its symbol: C names
#     (inside ORVE_BEGIN_C / ORVE_EXTERN_C) exactly, C++ names inside a mangled name;
#   - the lists in tests/exports/*.txt, one name a line: "c NAME" for a C symbol (exact name),
#     "cxx NAME" for a C++ engine entry point (found inside its mangled name). Lines starting
#     with '#' are comments.
lib="$1"
here="$(dirname "$0")"
syms="$(mktemp)"
trap 'rm -f "$syms"' EXIT
nm -D --defined-only "$lib" | awk '{print $3}' >"$syms" || exit 1
/usr/bin/python3 - "$syms" "$here/exports" "$here/../include/orve" <<'PY'
import pathlib, re, sys

syms = pathlib.Path(sys.argv[1]).read_text().split()
exact = set(syms)
mangled = [s for s in syms if s.startswith("_Z")]
fail = False


# A C++ variable at namespace scope keeps its plain name; functions are found in their mangled
# names.
def exported(kind, name):
    return name in exact or (kind == "cxx" and any(name in s for s in mangled))


for listing in sorted(pathlib.Path(sys.argv[2]).glob("*.txt")):
    for line in listing.read_text().splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if len(words) != 2 or words[0] not in ("c", "cxx"):
            print(f"bad line in {listing}: {line}")
            fail = True
        elif not exported(*words):
            print(f"missing export: {words[1]} ({listing})")
            fail = True

# The names the installed headers declare: the identifier before the parameter list of an
# ORVE_API declaration, or before its ';' or '[' for a variable.
declared = 0
for header in sorted(pathlib.Path(sys.argv[3]).glob("*.h")):
    text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", header.read_text(), flags=re.S)
    c_depth = 0
    for m in re.finditer(r"ORVE_BEGIN_C|ORVE_END_C|(ORVE_API\b[^;{]*)", text):
        if m.group(0) == "ORVE_BEGIN_C":
            c_depth += 1
            continue
        if m.group(0) == "ORVE_END_C":
            c_depth -= 1
            continue
        decl = m.group(1)
        line_start = text[text.rfind("\n", 0, m.start()) + 1:m.start()]
        if "#define" in line_start:
            continue
        head = decl.split("(")[0] if "(" in decl else re.split(r"[\[;=]", decl)[0]
        name = re.findall(r"[A-Za-z_]\w*", head)[-1]
        declared += 1
        kind = "c" if c_depth > 0 or "ORVE_EXTERN_C" in line_start else "cxx"
        if not exported(kind, name):
            print(f"missing export: {name} (include/orve/{header.name})")
            fail = True
if declared == 0:
    print("no declarations found in the installed headers")
    fail = True

# Internal helpers must not leak.
if any("deliver_fatal" in s for s in syms):
    print("internal symbol exported")
    fail = True
sys.exit(1 if fail else 0)
PY
