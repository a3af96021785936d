# The relabelling pass is compared with GMime 3 parsing and writing the same message.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(relabel_bench PRIVATE PkgConfig::GMIME)
