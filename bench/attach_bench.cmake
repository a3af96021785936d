# The attachment-form benches compare against GMime's uuencode and uudecode steps.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(attach_bench PRIVATE PkgConfig::GMIME)
