# Records, the lsof parser, the tool runner, the scanner and process termination.
target_sources(vettra_scanner PRIVATE
  LsofParser.h LsofParser.cpp
  ScanResult.h ScanResult.cpp
  ToolRunner.h ToolRunner.cpp
  ToolPortSource.h ToolPortSource.cpp
  DefaultPortSource.h DefaultPortSource.cpp
  PortScanner.cpp
  ProcessTermination.cpp
  ProcessDetails.h ProcessDetails.cpp
  ListenerStop.h ListenerStop.cpp
  Doctor.h Doctor.cpp
  ContainerStop.h
)
