# The native source: real listeners held by real processes, read back by both sources.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(native_scan native_scan.cpp)
  target_link_libraries(native_scan PRIVATE vettra_scanner vettra_warnings)

  vettra_add_test(NativePortSourceTest SOURCES NativePortSourceTest.cpp
    LIBS vettra_scanner Qt6::Concurrent
    PRIVATE_PIDS TIMEOUT 300)
  target_compile_definitions(NativePortSourceTest PRIVATE
    VETTRA_NATIVE_SCAN="$<TARGET_FILE:native_scan>")
  add_dependencies(NativePortSourceTest native_scan)

  # The records made of a socket dump and its holders, from plain data.
  vettra_add_test(NativeRecordsTest SOURCES NativeRecordsTest.cpp LIBS vettra_scanner)
  # What the kept holders must hold, checked on broken states and after real scans.
  vettra_add_test(NativeHolderTrackerTest SOURCES NativeHolderTrackerTest.cpp
    LIBS vettra_scanner vettra_scanner_testsupport PRIVATE_PIDS)

  # The native source with every share of descriptors for its holders' files.
  vettra_add_test(NativeFilesShareTest SOURCES NativeFilesShareTest.cpp
    LIBS vettra_scanner vettra_scanner_testsupport PRIVATE_PIDS TIMEOUT 300)

  # What the details of a listening process are, read from real processes. In a pid namespace
  # (and with it a mount namespace) of its own: it chooses pids through ns_last_pid and mounts a
  # FUSE file system that never answers (silent_fs.py, python3-fusepy).
  vettra_add_test(ProcessDetailsTest SOURCES ProcessDetailsTest.cpp FakeEngine.h
    LIBS vettra_scanner vettra_scanner_testsupport TIMEOUT 300 PRIVATE_PIDS)
  target_compile_definitions(ProcessDetailsTest PRIVATE VETTRA_CLI="$<TARGET_FILE:vettra-cli>")
  add_dependencies(ProcessDetailsTest vettra-cli)

  # How a scanner picks its source where the kernel answers.
  vettra_add_test(PortSourceChoiceTest SOURCES PortSourceChoiceTest.cpp LIBS vettra_scanner)
endif()
