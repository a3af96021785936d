# The DATA bench starts the library over a configuration of its own (the tests' helpers).
target_sources(smtp_data_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/startup_doubles.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/charset_tables.cpp)
target_compile_definitions(smtp_data_bench PRIVATE ORVE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
target_include_directories(smtp_data_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
