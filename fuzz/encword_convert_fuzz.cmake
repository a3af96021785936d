# The encoded-word target loads the tests' charset tables.
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/charset_tables.cpp)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(${name} PRIVATE ORVE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
