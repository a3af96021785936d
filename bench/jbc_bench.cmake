# The job-controller bench runs the Python test double of the tests.
target_compile_definitions(jbc_bench PRIVATE ORVE_PEERS="${CMAKE_SOURCE_DIR}/tests/peers"
  ORVE_PYTHON="/usr/bin/python3")
