# The transfer-encoding benches compare against OpenSSL's base64 and GMime's quoted-printable steps.
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(encoding_bench PRIVATE OpenSSL::Crypto PkgConfig::GMIME)
