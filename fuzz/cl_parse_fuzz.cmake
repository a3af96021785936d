# The command-line parser's target reads the tests' definition fixture.
target_compile_definitions(cl_parse_fuzz PRIVATE ORVE_FUZZ_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
