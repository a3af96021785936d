# The conversion-map bench loads the tables that scripts/charset_tables writes from glibc's
# charmaps.
target_compile_definitions(${name} PRIVATE ORVE_SCRIPTS="${CMAKE_SOURCE_DIR}/scripts")
