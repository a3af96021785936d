# The message description is compared with GMime 3's parser and OpenSSL's MD5.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
find_package(OpenSSL REQUIRED)
target_link_libraries(describe_bench PRIVATE PkgConfig::GMIME OpenSSL::Crypto)
