# GMime 3 is the reference of the per-copy header benchmark; the conversion loads the tests'
# charset tables.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
target_link_libraries(${name} PRIVATE PkgConfig::GMIME)
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/charset_tables.cpp)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(${name} PRIVATE ORVE_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
