# A small shared object that the image-symbol and name-lookup tests load with dlopen.
add_library(orve_test_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/os/plugin/orve_test_plugin.c)
set_target_properties(orve_test_plugin PROPERTIES PREFIX "" C_VISIBILITY_PRESET default)
add_dependencies(${area}_tests orve_test_plugin)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_TEST_PLUGIN="$<TARGET_FILE:orve_test_plugin>")
