# The target queues its message over the example's sample configuration and set-up.
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/examples/example_common.c)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/examples)
target_compile_definitions(${name} PRIVATE ORVE_EXAMPLE_CONFIG="${CMAKE_SOURCE_DIR}/examples/config"
  ORVE_EXAMPLE_LANG="${CMAKE_SOURCE_DIR}/lang")
