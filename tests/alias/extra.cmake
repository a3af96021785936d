# The name-lookup plug-in of the os tests serves as the name table of the expansion tests.
add_dependencies(${area}_tests orve_test_plugin)
target_compile_definitions(${area}_tests PRIVATE ORVE_TEST_PLUGIN="$<TARGET_FILE:orve_test_plugin>")
