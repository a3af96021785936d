# GMime 3 is the reference of the benchmark of the header rewriting.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(${name} PRIVATE PkgConfig::GMIME)
# The cold reverse lookup asks the tests' private slapd.
if(TARGET orve_test_support)
  target_link_libraries(${name} PRIVATE orve_test_support)
  target_compile_definitions(${name} PRIVATE ORVE_BENCH_SLAPD=1)
endif()
