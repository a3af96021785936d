# The notice texts come from the English files installed with the library.
target_compile_definitions(${name} PRIVATE ORVE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
