target_compile_definitions(${area}_tests PRIVATE ORVE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_definitions(${area}_tests PRIVATE ORVE_PEERS="${CMAKE_SOURCE_DIR}/tests/peers"
  ORVE_PYTHON="/usr/bin/python3")
# The shell-free conversion-service command (built with the mime tests) for the service copies.
add_dependencies(${area}_tests orve_service_command)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_SERVICE_COMMAND="$<TARGET_FILE:orve_service_command>")
