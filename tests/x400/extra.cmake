# Debian's own interpreter, whose email package reads the trace dates; Ghostscript runs the
# PostScript rendering.
set(ORVE_SYSTEM_PYTHON /usr/bin/python3)
target_compile_definitions(${area}_tests PRIVATE ORVE_PYTHON="${ORVE_SYSTEM_PYTHON}"
  ORVE_GHOSTSCRIPT="/usr/bin/gs")

# The user routine object that the rule tests call through the tailor file.
add_library(x400_user_routine MODULE ${CMAKE_CURRENT_SOURCE_DIR}/x400/user_routine.c)
add_dependencies(${area}_tests x400_user_routine)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_X400_USER_ROUTINE="$<TARGET_FILE:x400_user_routine>")
