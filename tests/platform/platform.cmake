# The process seams, against real processes.
vettra_add_test(ToolProcessTest SOURCES ToolProcessTest.cpp LIBS vettra_platform)
vettra_add_test(ProcFsTest SOURCES ProcFsTest.cpp LIBS vettra_platform)
vettra_add_test(ProcessHandleTest SOURCES ProcessHandleTest.cpp
  LIBS vettra_platform vettra_scanner_testsupport PRIVATE_PIDS)
