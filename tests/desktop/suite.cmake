# Desktop tests: the GTK backend and the real app under Xvfb, each run in a private X server
# (on a display Xvfb picks itself, so runs started at the same time never share one) and
# D-Bus session. Serial: each one drives a whole app.
find_program(XVFB Xvfb)
find_program(DBUS_RUN_SESSION dbus-run-session)
find_package(Python3 COMPONENTS Interpreter)
if(NOT XVFB OR NOT DBUS_RUN_SESSION OR NOT TARGET plovex_gtk)
  message(STATUS "desktop tests skipped: Xvfb, dbus-run-session or the GTK backend missing")
  return()
endif()

set(DESKTOP_RUN ${CMAKE_CURRENT_LIST_DIR}/run_in_session.sh)

file(GLOB DESKTOP_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(plovex_desktop_tests ${DESKTOP_SOURCES})
target_compile_definitions(plovex_desktop_tests PRIVATE ${TEST_DEFINES})
target_include_directories(plovex_desktop_tests PRIVATE ${CMAKE_SOURCE_DIR}
                           ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(plovex_desktop_tests PRIVATE plovex_gtk GTest::gtest GTest::gtest_main)
add_test(NAME desktop.web_view COMMAND ${DESKTOP_RUN} $<TARGET_FILE:plovex_desktop_tests>)
set_tests_properties(desktop.web_view PROPERTIES LABELS desktop RUN_SERIAL TRUE TIMEOUT 240)

# The real app, with the contract-server fixture as its packaged server.
if(Python3_Interpreter_FOUND AND TARGET Plovex AND TARGET contract_server)
  set(APP_TEST ${CMAKE_CURRENT_LIST_DIR}/app_test.py)
  foreach(case
      test_window_shows_the_starting_page_then_the_server_page_and_follows_its_title
      test_server_killed_then_reload_restarts_it_and_reopens_the_same_path
      test_page_that_finds_the_server_gone_gets_a_restart
      test_options_are_ignored_and_every_file_of_a_first_launch_is_sent
      test_a_trailing_data_option_means_the_default_folder
      test_launches_for_one_data_folder_share_an_instance_and_other_folders_get_their_own
      test_files_opened_after_the_server_died_open_on_the_server_that_replaces_it
      test_the_about_panel_comes_up_above_the_main_window
      test_the_window_carries_the_app_icon_before_the_package_is_installed
      test_the_real_ui_asks_for_a_server_when_its_assets_fail_after_the_document
      test_the_page_turns_dark_when_the_desktop_prefers_dark_and_back
      test_quit_shortcut_ends_the_app_and_terminates_the_server
      test_closing_the_window_ends_the_app
      test_saved_frame_is_restored_on_the_next_start
      test_editing_shortcuts_work_in_a_text_field_of_the_page)
    string(REGEX REPLACE "^test_" "" name ${case})
    add_test(NAME desktop.app.${name}
             COMMAND ${DESKTOP_RUN} ${Python3_EXECUTABLE} ${APP_TEST} DesktopApp.${case})
    set_tests_properties(desktop.app.${name} PROPERTIES
      LABELS desktop RUN_SERIAL TRUE TIMEOUT 180
      ENVIRONMENT "PLOVEX_PACKAGE_DIR=${PLOVEX_PACKAGE_DIR};PLOVEX_FIXTURE_DIR=${CMAKE_BINARY_DIR}/fixtures;PLOVEX_ARTIFACT_DIR=${CMAKE_BINARY_DIR}/artifacts")
  endforeach()
endif()
