target_compile_definitions(${area}_tests PRIVATE ORVE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Spam-filter client libraries for the slot tests, one per variant of exported names.
foreach(variant full new_verdict no_optional missing no_verdict)
  string(TOUPPER ${variant} upper)
  add_library(orve_fake_filter_${variant} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/submit/fake_filter/fake_filter.c)
  target_compile_definitions(orve_fake_filter_${variant} PRIVATE FAKE_${upper}=1)
  set_target_properties(orve_fake_filter_${variant} PROPERTIES C_VISIBILITY_PRESET default)
  add_dependencies(${area}_tests orve_fake_filter_${variant})
  target_compile_definitions(${area}_tests PRIVATE
    ORVE_FAKE_FILTER_${upper}="$<TARGET_FILE:orve_fake_filter_${variant}>")
endforeach()
# The name-table plug-in of the alias-source tests.
add_library(orve_submit_name_table MODULE ${CMAKE_CURRENT_SOURCE_DIR}/submit/name_table/name_table.c)
set_target_properties(orve_submit_name_table PROPERTIES PREFIX "" C_VISIBILITY_PRESET default)
add_dependencies(${area}_tests orve_submit_name_table)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_NAME_TABLE_PLUGIN="$<TARGET_FILE:orve_submit_name_table>")
