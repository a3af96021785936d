target_compile_definitions(${area}_tests PRIVATE ORVE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
