# The directory lookup bench runs its own slapd through the tests' fixture.
target_sources(directory_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/slapd_fixture.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/peer_process.cpp ${CMAKE_SOURCE_DIR}/tests/support/orve_test.cpp)
target_include_directories(directory_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
find_package(GTest REQUIRED)
target_link_libraries(directory_bench PRIVATE GTest::gtest)
target_compile_definitions(directory_bench PRIVATE ORVE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
  ORVE_BUILD_DIR="${CMAKE_BINARY_DIR}")
