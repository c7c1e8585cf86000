# Tests of the window: the unit tests (no display needed) and two tests under a
# virtual display: the shell on a test page, and the real executable.

find_package(GTest REQUIRED)
find_package(X11 REQUIRED)
include(GoogleTest)

set(window_tests ${CMAKE_SOURCE_DIR}/tests/lib/window)

crm_asset_table(crm_window_fixture_assets window_test::fixture_assets ${window_tests}/fixture)

add_executable(window_test ${window_tests}/assets_test.cpp ${window_tests}/crm_command_test.cpp)
target_link_libraries(window_test PRIVATE crm_window_core crm_window_fixture_assets crm_interface_assets
                      crm_icon_assets GTest::gtest GTest::gtest_main)
target_include_directories(window_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
crm_test_headers(window_test lib)
gtest_discover_tests(window_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The test page, staged with one large generated script so that serving a big
# file is measured. Editing the page reconfigures.
set(window_page ${CMAKE_BINARY_DIR}/window_page)
file(GLOB_RECURSE window_page_files CONFIGURE_DEPENDS ${window_tests}/page/*)
file(REMOVE_RECURSE ${window_page})
file(COPY ${window_tests}/page/ DESTINATION ${window_page})
string(REPEAT "export const row%N = { id: %N, name: 'Lead %N', stage: 'new', tags: ['trial', 'call-back'] };\n"
       1 large_line)
set(large_js "")
foreach(block RANGE 1 120)
  string(REPLACE "%N" "${block}" line "${large_line}")
  string(REPEAT "${line}" 100 lines)
  # Some text that does not repeat, so the file compresses about as a real bundle does.
  string(RANDOM LENGTH 3000 ALPHABET "abcdefghijklmnopqrstuvwxyz_" RANDOM_SEED ${block} noise)
  string(APPEND large_js "// block ${block}\nexport const noise${block} = '${noise}';\n${lines}")
endforeach()
file(WRITE ${window_page}/assets/large-00000003.js "${large_js}")
crm_asset_table(crm_window_page_assets window_test::page_assets ${window_page})

# Runs a test binary on a virtual display of its own when Xvfb is there;
# without a display the tests skip themselves.
find_program(XVFB Xvfb)
set(window_display)
if(XVFB)
  set(window_display ${window_tests}/on_virtual_display.sh 1920x1080x24)
endif()

add_executable(window_shell_test ${window_tests}/shell_test.cpp ${window_tests}/x11_probe.cpp)
target_include_directories(window_shell_test PRIVATE ${window_tests} ${CMAKE_SOURCE_DIR}/tests)
crm_test_headers(window_shell_test lib)
target_link_libraries(window_shell_test PRIVATE crm_lib crm_window_shell crm_window_page_assets X11::X11
                      GTest::gtest)
add_test(NAME window_shell COMMAND ${window_display} $<TARGET_FILE:window_shell_test>)
# Two runs of the window, each given up on by the test itself after five minutes.
set_tests_properties(window_shell PROPERTIES TIMEOUT 720 RESOURCE_LOCK xvfb)

# Preloaded into the real executable by window_app_test to see what the page's
# calls come back with; the program itself has no hook for it.
add_library(window_page_probe SHARED ${window_tests}/page_probe.cpp)
target_link_libraries(window_page_probe PRIVATE PkgConfig::WEBKIT ${CMAKE_DL_LIBS})

add_executable(window_app_test ${window_tests}/app_test.cpp ${window_tests}/x11_probe.cpp)
target_include_directories(window_app_test PRIVATE ${window_tests} ${CMAKE_SOURCE_DIR}/tests)
# The fake centre, for the window closed while the sync waits on a slow one.
target_link_libraries(window_app_test PRIVATE X11::X11 nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main
                      crm_fake_centre)
target_compile_definitions(window_app_test PRIVATE CRM_BINARY="$<TARGET_FILE:corvantis-crm>"
                           PAGE_PROBE="$<TARGET_FILE:window_page_probe>")
add_dependencies(window_app_test corvantis-crm window_page_probe)
add_test(NAME window_app COMMAND ${window_display} $<TARGET_FILE:window_app_test>)
set_tests_properties(window_app PROPERTIES TIMEOUT 240 RESOURCE_LOCK xvfb)
