# The CJK bench loads the committed CJK tables and the test fixture's charset tables.
target_compile_definitions(${name} PRIVATE ORVE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
