# The codec tests run outside programs as oracles: Debian's Python (base64, binascii, quopri,
# email), OpenSSL's EVP base64 and coreutils base64. The Python scripts live in tests/peers/.
find_package(OpenSSL REQUIRED)
target_link_libraries(encoding_tests PRIVATE OpenSSL::Crypto)
target_compile_definitions(encoding_tests PRIVATE ORVE_PEERS="${CMAKE_CURRENT_SOURCE_DIR}/peers"
  ORVE_PYTHON="/usr/bin/python3")
