# The kernel's own answer on Linux: sock_diag for the listening sockets, /proc for their owners.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(vettra_scanner PRIVATE
    NativePortSource.h NativePortSource.cpp
    NativeProcesses.h NativeProcesses.cpp
    NativeSockDiag.h NativeSockDiag.cpp
    ProcessInspector.h ProcessInspector.cpp
    ProcessDetailsCache.h ProcessDetailsCache.cpp
    ContainerEngine.h ContainerEngine.cpp)
  # Lets the code that picks a source know that makeNativePortSource() exists.
  target_compile_definitions(vettra_scanner PUBLIC VETTRA_HAS_NATIVE_SOURCE)
endif()
