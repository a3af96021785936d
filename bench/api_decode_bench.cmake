# The decode call is compared with GMime 3 decoding the same message.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(api_decode_bench PRIVATE PkgConfig::GMIME)
