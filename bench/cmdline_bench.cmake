# The command definition bench reads the tests' 40-verb definition file.
target_compile_definitions(cmdline_bench PRIVATE ORVE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
target_include_directories(cmdline_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
