# The release tests run the Python test double of the job controller (tests/peers/).
target_compile_definitions(queue_tests PRIVATE ORVE_PEERS="${CMAKE_SOURCE_DIR}/tests/peers"
  ORVE_PYTHON="/usr/bin/python3")
# The end-to-end test reuses the completion's fixture, whose queue-file reader lives in tests/peers.
target_compile_definitions(queue_tests PRIVATE ORVE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
