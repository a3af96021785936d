# The line conversion engine is compared with GMime 3's 7-bit re-encoding and a memcpy copy.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(line_convert_bench PRIVATE PkgConfig::GMIME)
