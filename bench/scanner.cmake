# The lsof parser on a large listing, and one whole tool scan beside the bare tool runs.
if(TARGET benchmark::benchmark)
  add_executable(scanner_bench scanner_bench.cpp)
  target_link_libraries(scanner_bench PRIVATE vettra_scanner benchmark::benchmark vettra_warnings)
endif()
