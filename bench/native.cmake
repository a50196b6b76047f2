# The native source's cost beside the tools' and ss's.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(native_scan_cost native_scan_cost.cpp)
  target_link_libraries(native_scan_cost PRIVATE vettra_scanner vettra_warnings)
  # One scan with the listeners' details, cold and warm, beside the scan without them.
  add_executable(details_scan_cost details_scan_cost.cpp)
  target_link_libraries(details_scan_cost PRIVATE vettra_scanner vettra_warnings)
endif()
