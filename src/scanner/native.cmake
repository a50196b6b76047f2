# What the system tells beyond the listing tools, one file set per platform behind
# PlatformSource.h. On Linux the kernel's own answer: sock_diag for the listening sockets, /proc for
# their owners. A system without one says so in PlatformSourceNone.cpp.
target_sources(vettra_scanner PRIVATE PlatformSource.h)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(vettra_scanner PRIVATE
    PlatformSourceLinux.cpp
    NativePortSource.h NativePortSource.cpp
    NativeHolderTracker.h NativeHolderTracker.cpp
    NativeRecords.h NativeRecords.cpp
    NativeProcesses.h NativeProcesses.cpp
    NativeSockDiag.h NativeSockDiag.cpp
    ProcessInspector.h ProcessInspector.cpp
    WorkTreeReader.h WorkTreeReader.cpp
    ProcessDetailsCache.h ProcessDetailsCache.cpp
    ContainerEngine.h ContainerEngine.cpp
    SignalPermission.h SignalPermission.cpp)
else()
  target_sources(vettra_scanner PRIVATE PlatformSourceNone.cpp)
endif()
