# Debian's own interpreter, whose email package reads the trace dates; Ghostscript runs the
# PostScript rendering.
set(ORVE_SYSTEM_PYTHON /usr/bin/python3)
target_compile_definitions(${area}_tests PRIVATE ORVE_PYTHON="${ORVE_SYSTEM_PYTHON}"
  ORVE_GHOSTSCRIPT="/usr/bin/gs")
