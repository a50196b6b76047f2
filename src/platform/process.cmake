# Processes, one file set per system behind ToolProcess.h (a tool run with a deadline),
# ProcessHandle.h (signalling and following one process) and ProcessStartTime.h (when a process
# started) and ProcessLaunch.h (what a process's launch left on it, its name, the running
# processes) and OpenFileLimit.h (the descriptor limit raised at start). A new system adds its
# files in a branch of its own here.
target_sources(vettra_platform PRIVATE ToolProcess.h ProcessHandle.h ProcessStartTime.h
  OpenFileLimit.h)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(vettra_platform PRIVATE
    ProcFs.h
    ProcFsLinux.cpp
    ToolProcessLinux.cpp
    ProcessHandleLinux.cpp
    ProcessStartTimeLinux.cpp
    ProcessLaunchLinux.cpp
    OpenFileLimitLinux.cpp)
else()
  message(FATAL_ERROR "Vettra cannot start, signal or follow processes on ${CMAKE_SYSTEM_NAME}: "
                      "src/platform/process.cmake lists no files for it")
endif()
