# The public headers compiled as C, linked into the interface tests.
target_sources(${area}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_err_c.c
                                     ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_road_c.c
                                     ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_info_c.c)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/api/qova_err_c.c
                            ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_road_c.c
                            ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_info_c.c PROPERTIES
  COMPILE_OPTIONS "-Wpedantic;-std=c11")
# The job-controller host mode runs the Python double of the job controller.
target_compile_definitions(${area}_tests PRIVATE ORVE_PEERS="${CMAKE_SOURCE_DIR}/tests/peers"
  ORVE_PYTHON="/usr/bin/python3")
# The header, copy and return calls from C.
target_sources(${area}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_headers_c.c)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/api/qova_headers_c.c PROPERTIES
  COMPILE_OPTIONS "-Wpedantic;-std=c11")
# The command-line calls from C.
target_sources(${area}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_cmdline_c.c)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/api/qova_cmdline_c.c PROPERTIES
  COMPILE_OPTIONS "-Wpedantic;-std=c11")
# The example program's whole output is checked by running it.
add_dependencies(${area}_tests orve_example)
target_compile_definitions(${area}_tests PRIVATE ORVE_EXAMPLE_PROGRAM="$<TARGET_FILE:orve_example>")
# The decode calls from C.
target_sources(${area}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_decode_c.c)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/api/qova_decode_c.c PROPERTIES
  COMPILE_OPTIONS "-Wpedantic;-std=c11")
# The X.400 entry calls from C.
target_sources(${area}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_x400_c.c)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/api/qova_x400_c.c PROPERTIES
  COMPILE_OPTIONS "-Wpedantic;-std=c11")
# The one-call submission from C.
target_sources(${area}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/api/qova_send_c.c)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/api/qova_send_c.c PROPERTIES
  COMPILE_OPTIONS "-Wpedantic;-std=c11")
# A program of nothing but the public start-up, submission and queue calls that reports on
# descriptor 3, run by the tests of a user's first messages (first_messages_test.cpp).
add_executable(orve_first_messages ${CMAKE_CURRENT_SOURCE_DIR}/api/first_messages_c.c)
set_target_properties(orve_first_messages PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
  LINKER_LANGUAGE CXX)
target_link_libraries(orve_first_messages PRIVATE orve)
add_dependencies(${area}_tests orve_first_messages)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_FIRST_MESSAGES_PROGRAM="$<TARGET_FILE:orve_first_messages>")
# The notices are read by the completion tests' Python reader.
target_compile_definitions(${area}_tests PRIVATE ORVE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The name-lookup plug-in of the os tests serves as the name table of the wiring tests.
add_dependencies(${area}_tests orve_test_plugin)
target_compile_definitions(${area}_tests PRIVATE ORVE_TEST_PLUGIN="$<TARGET_FILE:orve_test_plugin>")
# A program of nothing but the public start-up and queue calls, run by the tests of the texts a
# wrong configuration gives (first_hour_test.cpp).
add_executable(orve_first_hour ${CMAKE_CURRENT_SOURCE_DIR}/api/first_hour_c.c)
set_target_properties(orve_first_hour PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
  LINKER_LANGUAGE CXX)
target_link_libraries(orve_first_hour PRIVATE orve)
add_dependencies(${area}_tests orve_first_hour)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_FIRST_HOUR_PROGRAM="$<TARGET_FILE:orve_first_hour>")
# A program of nothing but the public start-up and submission calls that keeps standard output
# and standard error for the library, run by the tests of the texts a mistake in the set-up
# gives (setup_mistakes_test.cpp).
add_executable(orve_setup_mistakes ${CMAKE_CURRENT_SOURCE_DIR}/api/setup_mistakes_c.c)
set_target_properties(orve_setup_mistakes PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
  LINKER_LANGUAGE CXX)
target_link_libraries(orve_setup_mistakes PRIVATE orve)
add_dependencies(${area}_tests orve_setup_mistakes)
target_compile_definitions(${area}_tests PRIVATE
  ORVE_SETUP_MISTAKES_PROGRAM="$<TARGET_FILE:orve_setup_mistakes>")
