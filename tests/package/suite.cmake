# Checks of the .deb that this build tree makes: cpack builds it once (a fixture), then lintian,
# the AppStream and desktop-file validators and the tests in package_test.py look at it. The
# tools are called by name, so a missing one fails the test rather than skipping it. Sanitizer
# trees make no package.
find_package(Python3 COMPONENTS Interpreter)
if(NOT PLOVEX_SANITIZE STREQUAL "" OR NOT Python3_Interpreter_FOUND OR NOT TARGET Plovex
   OR NOT TARGET plovex-server)
  return()
endif()

set(DEB_DIR ${CMAKE_BINARY_DIR}/package-check)
add_test(NAME package.build
  COMMAND sh -c "rm -rf '${DEB_DIR}' && cpack --config '${CMAKE_BINARY_DIR}/CPackConfig.cmake' -G DEB -B '${DEB_DIR}' >'${CMAKE_BINARY_DIR}/package-check.log' 2>&1 || { cat '${CMAKE_BINARY_DIR}/package-check.log'; exit 1; }")
set_tests_properties(package.build PROPERTIES LABELS package FIXTURES_SETUP plovex_deb TIMEOUT 300)

# Errors and warnings fail; the package carries its overrides. Pedantic hints are shown only.
add_test(NAME package.lintian
  COMMAND sh -c "lintian --fail-on error,warning --pedantic --display-info '${DEB_DIR}'/*.deb")
set_tests_properties(package.lintian PROPERTIES LABELS package FIXTURES_REQUIRED plovex_deb TIMEOUT 120)

set(PACKAGE_TEST ${CMAKE_CURRENT_LIST_DIR}/package_test.py)
foreach(case
    test_metadata_is_valid_and_names_what_the_package_installs
    test_versions_agree
    test_icons_at_every_hicolor_size
    test_every_linked_library_is_a_dependency
    test_manual_pages_cover_what_help_prints
    test_tool_from_bin_opens_a_database
    test_app_without_a_display_says_so_plainly)
  string(REGEX REPLACE "^test_" "" name ${case})
  add_test(NAME package.${name}
           COMMAND ${Python3_EXECUTABLE} ${PACKAGE_TEST} PackageTest.${case})
  set_tests_properties(package.${name} PROPERTIES
    LABELS package FIXTURES_REQUIRED plovex_deb TIMEOUT 120
    ENVIRONMENT "PLOVEX_DEB_DIR=${DEB_DIR};PLOVEX_VERSION=${PROJECT_VERSION}")
endforeach()
