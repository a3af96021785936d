# GMime 3 is the reference of the address calls.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(${name} PRIVATE PkgConfig::GMIME)
