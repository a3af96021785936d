# The whole program in one process, as a developer runs it by hand: no test may depend on the
# state that another one leaves behind.
add_test(NAME config_tests_whole COMMAND ${area}_tests)
set_tests_properties(config_tests_whole PROPERTIES TIMEOUT 120 LABELS config)
