# The road tests drive the example's sample configuration through the example's own run
# directory set-up.
target_sources(road_tests PRIVATE ${CMAKE_SOURCE_DIR}/examples/example_common.c)
target_include_directories(road_tests PRIVATE ${CMAKE_SOURCE_DIR}/examples)
target_compile_definitions(road_tests PRIVATE ORVE_EXAMPLE_CONFIG="${CMAKE_SOURCE_DIR}/examples/config"
  ORVE_EXAMPLE_LANG="${CMAKE_SOURCE_DIR}/lang")
