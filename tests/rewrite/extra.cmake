# A shared library of user routines that the rewrite rule tests load by path.
add_library(orve_rewrite_routines SHARED ${CMAKE_CURRENT_SOURCE_DIR}/rewrite/routines/user_routines.c)
set_target_properties(orve_rewrite_routines PROPERTIES C_VISIBILITY_PRESET default)
add_dependencies(${area}_tests orve_rewrite_routines)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_REWRITE_TEST_LIBRARY="$<TARGET_FILE:orve_rewrite_routines>")
