# The MIME walk is compared with GMime 3's parser on the same messages.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(mime_walk_bench PRIVATE PkgConfig::GMIME)
target_compile_definitions(mime_walk_bench PRIVATE
  ORVE_PYTHON_EMAIL_DATA="/usr/lib/python3.11/test/test_email/data")
