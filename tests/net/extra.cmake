# The SOCKS tests run a scripted SOCKS 5 server (tests/peers/socks_peer.py) on loopback.
target_compile_definitions(net_tests PRIVATE ORVE_PEERS="${CMAKE_SOURCE_DIR}/tests/peers")
