# The Windows build's own tests beside the unit tests (test_wiring.cmake): the Wine prefix they all run
# in, the service under Wine's service manager, the installer and the desktop app.
# One prefix made before any test starts (two Wine programs starting on a missing prefix race to make
# it), and one persistent Wine server with its output detached: a server started by a test would hold
# ctest's output pipe open for as long as it lingers. The prefix is made by a server of its own that is
# left to end first: a prefix made under the persistent server can end up with two service managers
# answering in turn, each knowing only the services registered through it.
find_program(BRENVAULT_WINESERVER wineserver PATHS /usr/lib/wine REQUIRED)
add_test(NAME WinePrefix.Start
         COMMAND sh -c "mkdir -p \"$WINEPREFIX\" && '${BRENVAULT_WINE}' wineboot -i >/dev/null 2>&1 && '${BRENVAULT_WINESERVER}' -w && '${BRENVAULT_WINESERVER}' -p >/dev/null 2>&1 && '${BRENVAULT_WINE}' wineboot >/dev/null 2>&1")
add_test(NAME WinePrefix.Stop COMMAND sh -c "'${BRENVAULT_WINESERVER}' -k >/dev/null 2>&1; exit 0")
set_tests_properties(WinePrefix.Start PROPERTIES FIXTURES_SETUP wine_prefix ENVIRONMENT "${BRENVAULT_WINE_ENVIRONMENT}"
                                                 LABELS windows)
set_tests_properties(WinePrefix.Stop PROPERTIES FIXTURES_CLEANUP wine_prefix ENVIRONMENT "${BRENVAULT_WINE_ENVIRONMENT}"
                                                LABELS windows)

# Wine's WinHTTP reads ahead to the next chunk of a chunked answer inside the read that returns the
# previous one, so when the peer stalls mid-answer the bytes already received are lost with the time-out
# (Windows returns them), and this case checks those bytes: it is left out under Wine.
set_tests_properties(net_tests PROPERTIES
                     ENVIRONMENT "${BRENVAULT_WINE_ENVIRONMENT};GTEST_FILTER=-*StalledTransferIsAbandoned")

# The service registered with Wine's service manager for the one test that starts and stops it there;
# removed again afterwards (a rerun first removes what an interrupted run left). The unpaired service
# brings the app up in the session (the app outlives it, as it should): the desktop tests run apart
# from it (the "wine_session" lock) and end such an app before they start their own.
string(REPLACE "/" "\\" brenvault_service_windows_path "Z:${CMAKE_BINARY_DIR}/apps/brenvault-service.exe")
add_test(NAME WindowsService.Register
         COMMAND sh -c "'${BRENVAULT_WINE}' sc delete BrenvaultSyncService >/dev/null 2>&1; '${BRENVAULT_WINE}' sc create BrenvaultSyncService binPath= '${brenvault_service_windows_path}' start= demand")
add_test(NAME WindowsService.Remove
         COMMAND sh -c "'${BRENVAULT_WINE}' sc stop BrenvaultSyncService >/dev/null 2>&1; '${BRENVAULT_WINE}' sc delete BrenvaultSyncService")
set_tests_properties(WindowsService.Register PROPERTIES FIXTURES_SETUP windows_service FIXTURES_REQUIRED wine_prefix
                                                        ENVIRONMENT "${BRENVAULT_WINE_ENVIRONMENT}" LABELS windows
                                                        RESOURCE_LOCK wine_session)
set_tests_properties(WindowsService.Remove PROPERTIES FIXTURES_CLEANUP windows_service FIXTURES_REQUIRED wine_prefix
                                                      ENVIRONMENT "${BRENVAULT_WINE_ENVIRONMENT}" LABELS windows
                                                      RESOURCE_LOCK wine_session)
add_dependencies(service_manager_tests brenvault-service)
set_tests_properties(service_manager_tests PROPERTIES FIXTURES_REQUIRED "wine_prefix;windows_service"
                                                      RESOURCE_LOCK "control_port;wine_session")

# The installer under Wine, in a prefix of its own: it registers and starts the real service.
if(TARGET brenvault_installer)
  add_test(NAME WindowsInstaller.InstallUpgradeAndUninstall
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/windows_installer_test.sh
                   ${CMAKE_BINARY_DIR}/package/brenvault-connector-setup-${PROJECT_VERSION}.exe
                   ${CMAKE_CURRENT_BINARY_DIR}/wine-installer-prefix)
  set_tests_properties(WindowsInstaller.InstallUpgradeAndUninstall PROPERTIES
                       ENVIRONMENT "WINE=${BRENVAULT_WINE};WINESERVER=${BRENVAULT_WINESERVER}"
                       LABELS windows RESOURCE_LOCK control_port TIMEOUT 300)
endif()

# The desktop app on a fake WebView2 runtime of our own (no web engine runs under Wine): the fake is
# the runtime's DLL at the place a fixed runtime has it, found through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
# or the registry. These tests make windows and a tray icon, so Wine needs an X display (scripts/test
# runs the Windows tests under xvfb-run).
set(BRENVAULT_FAKE_WEBVIEW2_DIR ${CMAKE_CURRENT_BINARY_DIR}/fake-webview2)
add_library(fake_webview2 SHARED app/windows/fake_webview2.cpp)
target_link_libraries(fake_webview2 PRIVATE brenvault_core ole32)
set_target_properties(fake_webview2 PROPERTIES PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView
                      RUNTIME_OUTPUT_DIRECTORY ${BRENVAULT_FAKE_WEBVIEW2_DIR}/EBWebView/x64)
string(REPLACE "/" "\\\\" brenvault_fake_webview2_windows_dir "Z:${BRENVAULT_FAKE_WEBVIEW2_DIR}")
string(REPLACE "/" "\\\\" brenvault_app_windows_path "Z:${CMAKE_BINARY_DIR}/apps/brenvault-app.exe")
add_executable(desktop_tests app/windows/webview2_slots_test.cpp app/windows/webview2_runtime_test.cpp
               app/windows/window_shell_test.cpp app/windows/tray_icon_test.cpp app/windows/app_process_test.cpp)
target_include_directories(desktop_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(desktop_tests PRIVATE brenvault_desktop brenvault_platform brenvault_test_support
                      nlohmann_json::nlohmann_json gtest_main gmock shell32 user32 advapi32)
target_compile_definitions(desktop_tests PRIVATE
                           "BRENVAULT_FAKE_WEBVIEW2_DIR=\"${brenvault_fake_webview2_windows_dir}\""
                           "BRENVAULT_APP_EXE=\"${brenvault_app_windows_path}\""
                           "BRENVAULT_TRAY_ICON_PNG=\"${PROJECT_SOURCE_DIR}/apps/app/tray-icon.png\"")
add_dependencies(desktop_tests fake_webview2 brenvault-app)
# The first window starts Wine's desktop process, which outlives the test and would keep ctest's output
# pipe open until the time-out: the program writes to a file of its own, shown when it ends.
add_test(NAME desktop_tests
         COMMAND sh -c "'${BRENVAULT_WINE}' '$<TARGET_FILE:desktop_tests>' --gtest_brief=1 >desktop_tests.out 2>&1 </dev/null; status=$?; cat desktop_tests.out; exit $status"
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(desktop_tests PROPERTIES FIXTURES_REQUIRED wine_prefix ENVIRONMENT "${BRENVAULT_WINE_ENVIRONMENT}"
                                             LABELS "windows;desktop" TIMEOUT 300 RESOURCE_LOCK wine_session)
