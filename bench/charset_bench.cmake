# The character-set bench loads the tables that scripts/charset_tables writes from glibc's
# charmaps and writes their image with the tests' helper.
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/charset_tables.cpp)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(${name} PRIVATE ORVE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
  ORVE_SCRIPTS="${CMAKE_SOURCE_DIR}/scripts")
