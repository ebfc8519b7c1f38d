# Browser tests of the web UI: Chromium driven by playwright-core against the packaged
# plovex-server. node_modules comes from `npm ci` on first use.
find_program(PLOVEX_NODE node)
find_program(PLOVEX_NPM npm)
set(UI_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

if(PLOVEX_NODE AND PLOVEX_NPM AND TARGET plovex-server)
  set(ui_server ${PLOVEX_PACKAGE_DIR}/Contents/MacOS/plovex-server)
  # One install for every browser test: two `npm ci` at once in one folder trip over each other.
  add_test(NAME ui_node_modules
    COMMAND sh -c "[ -d node_modules/playwright-core ] || exec '${PLOVEX_NPM}' ci --no-audit --no-fund --loglevel=error"
    WORKING_DIRECTORY ${UI_TEST_DIR})
  set_tests_properties(ui_node_modules PROPERTIES LABELS ui TIMEOUT 300 FIXTURES_SETUP plovex_ui_modules)
  add_test(NAME ui_browser
    COMMAND ${PLOVEX_NODE} --test --test-concurrency=1 ui.test.mjs keeping.test.mjs
    WORKING_DIRECTORY ${UI_TEST_DIR})
  add_test(NAME ui_edit
    COMMAND ${PLOVEX_NODE} --test --test-concurrency=1 edit.test.mjs
    WORKING_DIRECTORY ${UI_TEST_DIR})
  add_test(NAME ui_grid
    COMMAND ${PLOVEX_NODE} --test --test-concurrency=1 grid.test.mjs
    WORKING_DIRECTORY ${UI_TEST_DIR})
  add_test(NAME ui_look
    COMMAND ${PLOVEX_NODE} --test --test-concurrency=1 look.test.mjs
    WORKING_DIRECTORY ${UI_TEST_DIR})
  add_test(NAME ui_data
    COMMAND ${PLOVEX_NODE} --test --test-concurrency=1 data.test.mjs
    WORKING_DIRECTORY ${UI_TEST_DIR})
  set_tests_properties(ui_browser ui_edit ui_grid ui_look ui_data PROPERTIES
    FIXTURES_REQUIRED plovex_ui_modules
    LABELS ui
    TIMEOUT 300
    REQUIRED_FILES "${ui_server};${PLOVEX_PACKAGE_DIR}/Contents/Resources/web/index.html"
    ENVIRONMENT "PLOVEX_SERVER=${ui_server};PLOVEX_ASSETS_DIR=${PLOVEX_PACKAGE_DIR}/Contents/Resources;PLOVEX_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/artifacts;PLOVEX_TEST_TIME_SCALE=${PLOVEX_TEST_TIME_SCALE}")
else()
  message(STATUS "UI browser tests skipped: needs node, npm and the plovex-server target")
endif()
