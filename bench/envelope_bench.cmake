# The envelope bench runs the tests' private dnsmasq for its DNS case.
target_sources(envelope_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/dnsmasq_fixture.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/peer_process.cpp)
target_include_directories(envelope_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
