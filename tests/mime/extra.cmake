# The walk's oracles: GMime 3 linked in, Python's email package (Debian's interpreter) through
# tests/peers/mime_tree.py, over the message files of libpython3.11-testsuite.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME IMPORTED_TARGET gmime-3.0)
if(GMIME_FOUND)
  target_link_libraries(${area}_tests PRIVATE PkgConfig::GMIME)
  target_compile_definitions(${area}_tests PRIVATE ORVE_HAVE_GMIME=1)
endif()
find_package(OpenSSL REQUIRED)
target_link_libraries(${area}_tests PRIVATE OpenSSL::Crypto)
target_compile_definitions(${area}_tests PRIVATE ORVE_PYTHON="/usr/bin/python3"
  ORVE_PEERS="${CMAKE_SOURCE_DIR}/tests/peers"
  ORVE_PYTHON_EMAIL_DATA="/usr/lib/python3.11/test/test_email/data"
  ORVE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The conversion-service routines the line conversion tests load by path.
add_library(orve_service_routine SHARED ${CMAKE_SOURCE_DIR}/tests/support/service_routine.c)
set_target_properties(orve_service_routine PROPERTIES C_VISIBILITY_PRESET default)
add_dependencies(${area}_tests orve_service_routine)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_SERVICE_ROUTINE="$<TARGET_FILE:orve_service_routine>")
add_executable(orve_service_command ${CMAKE_SOURCE_DIR}/tests/support/service_command.c)
add_dependencies(${area}_tests orve_service_command)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_SERVICE_COMMAND="$<TARGET_FILE:orve_service_command>")
