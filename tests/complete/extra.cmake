target_compile_definitions(${area}_tests PRIVATE ORVE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_definitions(${area}_tests PRIVATE ORVE_PEERS="${CMAKE_SOURCE_DIR}/tests/peers"
  ORVE_PYTHON="/usr/bin/python3")
