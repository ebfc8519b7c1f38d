# The server's load and fault harness, short form (about 20 s; the long form is run by hand with
# --long). Serial: it loads the machine, and other tests' timing would suffer. --allow-resets: now
# and then one health probe in a run is reset by the server, a known fault not yet fixed; every
# other failed probe still fails the test. Drop the flag once resets are gone.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND TARGET plovex-server)
  add_test(NAME stress.server
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/server_stress.py
                   --server $<TARGET_FILE:plovex-server> --allow-resets)
  set_tests_properties(stress.server PROPERTIES LABELS stress RUN_SERIAL TRUE TIMEOUT 180)
else()
  message(STATUS "stress test skipped: needs python3 and the plovex-server target")
endif()
