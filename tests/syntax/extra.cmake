# GMime 3 is the differential peer of the address parser; Python's email package its oracle.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME IMPORTED_TARGET gmime-3.0)
if(GMIME_FOUND)
  target_link_libraries(${area}_tests PRIVATE PkgConfig::GMIME)
  target_compile_definitions(${area}_tests PRIVATE ORVE_HAVE_GMIME=1)
endif()
# Debian's own interpreter, whose email package is the oracle.
set(ORVE_SYSTEM_PYTHON /usr/bin/python3)
target_compile_definitions(${area}_tests PRIVATE ORVE_PYTHON="${ORVE_SYSTEM_PYTHON}")
# The parser tables are generated: regenerate them and compare with the checked-in header.
add_test(NAME syntax_address_tables
  COMMAND ${ORVE_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/lib/orve/syntax/gen/address_tables.py
          --check ${CMAKE_SOURCE_DIR}/lib/orve/syntax/address_tables.h)
set_tests_properties(syntax_address_tables PROPERTIES LABELS syntax)
# Oracle scripts of the header readers.
target_compile_definitions(${area}_tests PRIVATE ORVE_PEERS="${CMAKE_SOURCE_DIR}/tests/peers"
  ORVE_PYTHON_EMAIL_DATA="/usr/lib/python3.11/test/test_email/data")
