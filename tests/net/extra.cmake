# The SOCKS tests run a scripted SOCKS 5 server (tests/peers/socks_peer.py) on loopback.
# The job-controller tests run a Python test double of the job controller (tests/peers/) that
# checks the login digest with Python's hmac; OpenSSL's HMAC gives the RFC 2202 vectors' peer.
find_package(OpenSSL REQUIRED)
target_link_libraries(net_tests PRIVATE OpenSSL::Crypto)
target_compile_definitions(net_tests PRIVATE ORVE_PEERS="${CMAKE_SOURCE_DIR}/tests/peers"
  ORVE_PYTHON="/usr/bin/python3")
