# Endurance of the real app and companion under Xvfb (tests/stress/endurance_app.py). The short
# form runs here; the long form by hand:
#   PLOVEX_ENDURANCE_KILLS=100 PLOVEX_ENDURANCE_LOADS=1000 PLOVEX_PACKAGE_DIR=build-test/Plovex.app \
#     xvfb-run -a -s "-screen 0 1400x1000x24" dbus-run-session -- tests/stress/endurance_app.py
find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
find_package(Python3 COMPONENTS Interpreter)
if(NOT XVFB_RUN OR NOT DBUS_RUN_SESSION OR NOT Python3_Interpreter_FOUND OR NOT TARGET Plovex
   OR NOT TARGET plovex-server)
  message(STATUS "endurance tests skipped: xvfb-run, dbus-run-session, Python or the app missing")
  return()
endif()

foreach(case
    test_every_kill_of_the_server_is_recovered_and_leaves_nothing_behind
    test_page_loads_leave_the_memory_of_the_server_and_the_app_flat
    test_a_gigabyte_of_server_output_leaves_the_app_memory_where_it_was)
  string(REGEX REPLACE "^test_" "" name ${case})
  add_test(NAME endurance.${name}
           COMMAND ${XVFB_RUN} -a -s "-screen 0 1400x1000x24" ${DBUS_RUN_SESSION} --
                   ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/endurance_app.py
                   Endurance.${case})
  set_tests_properties(endurance.${name} PROPERTIES
    LABELS endurance RUN_SERIAL TRUE TIMEOUT 600
    ENVIRONMENT "PLOVEX_PACKAGE_DIR=${PLOVEX_PACKAGE_DIR};PLOVEX_ARTIFACT_DIR=${CMAKE_BINARY_DIR}/artifacts;PLOVEX_ENDURANCE_KILLS=10")
endforeach()
