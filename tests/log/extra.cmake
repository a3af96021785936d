# The optional privileged image whose routines open and close the log files.
add_library(orve_test_log_priv MODULE ${CMAKE_CURRENT_SOURCE_DIR}/log/privimage/log_priv_image.c)
set_target_properties(orve_test_log_priv PROPERTIES PREFIX "" C_VISIBILITY_PRESET default)
add_dependencies(${area}_tests orve_test_log_priv)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_TEST_LOG_PRIV="$<TARGET_FILE:orve_test_log_priv>")
