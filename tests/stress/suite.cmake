# The server's load and fault harness, short form (about 20 s; the long form is run by hand with
# --long). Serial: it loads the machine, and other tests' timing would suffer.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND TARGET plovex-server)
  add_test(NAME stress.server
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/server_stress.py
                   --server $<TARGET_FILE:plovex-server>)
  set_tests_properties(stress.server PROPERTIES LABELS stress RUN_SERIAL TRUE TIMEOUT 180
                       ENVIRONMENT PLOVEX_TEST_TIME_SCALE=${PLOVEX_TEST_TIME_SCALE})
else()
  message(STATUS "stress test skipped: needs python3 and the plovex-server target")
endif()
