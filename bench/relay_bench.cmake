# The relay bench runs the tests' loopback listener over the server benches' configuration.
target_sources(relay_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/smtp_listener.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/peer_process.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/startup_doubles.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/charset_tables.cpp)
target_compile_definitions(relay_bench PRIVATE ORVE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
target_include_directories(relay_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
