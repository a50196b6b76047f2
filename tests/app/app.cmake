#
# The tray application: the delegate with fakes, the tray icon, panel and single-instance pieces
# offscreen, the whole application under Xvfb with a real tray host, and the installation.
vettra_add_test(AppDelegateTest SOURCES AppDelegateTest.cpp LIBS vettra_app KIND gui)
vettra_add_test(TrayTest SOURCES TrayTest.cpp LIBS vettra_app KIND gui)
# Vettra's StatusNotifierItem against a watcher and a host of the test's own on a private bus.
vettra_add_test(StatusNotifierItemTest SOURCES StatusNotifierItemTest.cpp
  LIBS vettra_app Qt6::DBus KIND gui DBUS)

if(VETTRA_WINDOW_SYSTEM STREQUAL "X11")
  pkg_check_modules(VETTRA_APP_XTEST REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-xtest)
  vettra_add_test(EndToEndTest SOURCES EndToEndTest.cpp
    LIBS vettra_app PkgConfig::VETTRA_APP_XTEST KIND x11 DBUS TIMEOUT 240)
endif()

# The desktop entry is valid, and `cmake --install` puts everything where desktops look.
add_test(NAME DesktopEntryValid
  COMMAND desktop-file-validate ${PROJECT_SOURCE_DIR}/resources/vettra.desktop)
set_tests_properties(DesktopEntryValid PROPERTIES LABELS "core;package"
  FAIL_REGULAR_EXPRESSION "error:")
add_test(NAME InstallLandsTheFiles
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/CheckInstall.cmake)
set_tests_properties(InstallLandsTheFiles PROPERTIES LABELS "core;package" TIMEOUT 120)

# Vettra on sway headless with waybar as the tray host (skips where those are not installed).
add_executable(vettra-test-dark DarkVettra.cpp)
target_link_libraries(vettra-test-dark PRIVATE vettra_app vettra_warnings)
target_compile_definitions(vettra-test-dark PRIVATE VETTRA_TEST_OUTPUT_DIR="${CMAKE_BINARY_DIR}/test-output")
vettra_add_test(WaylandEndToEndTest SOURCES WaylandEndToEndTest.cpp
  LIBS Qt6::DBus KIND gui TIMEOUT 300)
target_compile_definitions(WaylandEndToEndTest PRIVATE
  VETTRA_APP_PATH="$<TARGET_FILE:vettra>" VETTRA_DARK_APP_PATH="$<TARGET_FILE:vettra-test-dark>"
  VETTRA_TEST_LISTENER="$<TARGET_FILE:vettra-test-listener>")
add_dependencies(WaylandEndToEndTest vettra vettra-test-dark vettra-test-listener)
# A desktop session's steps wait on a compositor, its bar and Vettra together; beside the rest of
# a parallel suite they were seen to miss a toggle. Each desktop session runs on its own.
set_tests_properties(WaylandEndToEndTest PROPERTIES RUN_SERIAL TRUE)

# The real application under Xvfb with no session bus at all.
vettra_add_test(NoSessionBusTest SOURCES NoSessionBusTest.cpp KIND x11)
target_compile_definitions(NoSessionBusTest PRIVATE VETTRA_APP="$<TARGET_FILE:vettra>")
add_dependencies(NoSessionBusTest vettra)
