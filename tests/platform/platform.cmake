#
vettra_add_test(test_symbols SOURCES SymbolsTest.cpp LIBS vettra_platform KIND gui)
vettra_add_test(test_desktop_entries SOURCES DesktopEntriesTest.cpp LIBS vettra_platform KIND gui)

# Single instance: real processes holding the lock, one of them out of descriptors.
add_executable(single_instance_holder SingleInstanceHolder.cpp)
target_link_libraries(single_instance_holder PRIVATE vettra_platform vettra_warnings)
vettra_add_test(test_single_instance SOURCES SingleInstanceTest.cpp LIBS vettra_platform)
target_compile_definitions(test_single_instance PRIVATE
  VETTRA_SINGLE_INSTANCE_HOLDER="$<TARGET_FILE:single_instance_holder>")
add_dependencies(test_single_instance single_instance_holder)
vettra_add_test(test_session_bus SOURCES SessionBusTest.cpp LIBS vettra_platform)
vettra_add_test(TaskbarEntryStateTest SOURCES TaskbarEntryStateTest.cpp LIBS vettra_platform)
vettra_add_test(TaskbarEntryTest SOURCES TaskbarEntryTest.cpp LIBS vettra_platform KIND gui)
if(VETTRA_WINDOW_SYSTEM STREQUAL "X11")
  vettra_add_test(TaskbarVisibilityTest SOURCES TaskbarVisibilityTest.cpp
    LIBS vettra_platform PkgConfig::XCB KIND x11)
endif()
vettra_add_test(test_reduced_motion SOURCES ReducedMotionTest.cpp LIBS vettra_platform Qt6::DBus
  KIND gui DBUS)

# The process seams, against real processes.
vettra_add_test(ToolProcessTest SOURCES ToolProcessTest.cpp LIBS vettra_platform)
vettra_add_test(ProcessHandleTest SOURCES ProcessHandleTest.cpp
  LIBS vettra_platform vettra_scanner_testsupport PRIVATE_PIDS)
