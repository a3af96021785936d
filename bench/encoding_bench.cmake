# The transfer-encoding benches compare against OpenSSL's base64.
find_package(OpenSSL REQUIRED)
target_link_libraries(encoding_bench PRIVATE OpenSSL::Crypto)
