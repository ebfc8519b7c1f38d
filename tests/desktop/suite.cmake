# Desktop tests: the GTK backend and the real app under Xvfb, each run in a private X server
# and D-Bus session. Serial: xvfb-run -a picks its display without a lock of its own.
find_program(XVFB_RUN xvfb-run)
find_program(DBUS_RUN_SESSION dbus-run-session)
find_package(Python3 COMPONENTS Interpreter)
if(NOT XVFB_RUN OR NOT DBUS_RUN_SESSION OR NOT TARGET plovex_gtk)
  message(STATUS "desktop tests skipped: xvfb-run, dbus-run-session or the GTK backend missing")
  return()
endif()

set(DESKTOP_RUN ${XVFB_RUN} -a -s "-screen 0 1400x1000x24" ${DBUS_RUN_SESSION} --)

file(GLOB DESKTOP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(plovex_desktop_tests ${DESKTOP_SOURCES})
target_compile_definitions(plovex_desktop_tests PRIVATE ${TEST_DEFINES})
target_include_directories(plovex_desktop_tests PRIVATE ${CMAKE_SOURCE_DIR}
                           ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(plovex_desktop_tests PRIVATE plovex_gtk GTest::gtest GTest::gtest_main)
add_test(NAME desktop.web_view COMMAND ${DESKTOP_RUN} $<TARGET_FILE:plovex_desktop_tests>)
set_tests_properties(desktop.web_view PROPERTIES LABELS desktop RUN_SERIAL TRUE TIMEOUT 240)
