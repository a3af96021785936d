# The one-call submission bench starts a small configuration with the tests' start-up helpers.
find_package(GTest REQUIRED)
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/startup_doubles.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/charset_tables.cpp)
target_compile_definitions(${name} PRIVATE ORVE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE GTest::gtest)
