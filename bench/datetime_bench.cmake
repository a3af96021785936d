# GMime 3 is a reference of the date-time benchmark.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(${name} PRIVATE PkgConfig::GMIME)
