# The lsof/ps scanner, process termination and vettra-cli.
add_executable(vettra-test-listener ListenerHelper.cpp)
target_link_libraries(vettra-test-listener PRIVATE vettra_warnings)

add_library(vettra_scanner_testsupport STATIC ListenerChild.h ListenerChild.cpp)
target_include_directories(vettra_scanner_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
  PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(vettra_scanner_testsupport PUBLIC Qt6::Core PRIVATE vettra_warnings)
target_compile_definitions(vettra_scanner_testsupport PRIVATE
  VETTRA_TEST_LISTENER="$<TARGET_FILE:vettra-test-listener>")
add_dependencies(vettra_scanner_testsupport vettra-test-listener)

vettra_add_test(LsofParserTest SOURCES LsofParserTest.cpp LIBS vettra_scanner)
vettra_add_test(ToolRunnerTest SOURCES ToolRunnerTest.cpp LIBS vettra_scanner)
vettra_add_test(PortScannerTest SOURCES PortScannerTest.cpp LIBS vettra_scanner)
# The tests that run the real lsof do so in pid namespaces of their own, where it walks only
# their processes: through every process of a busy machine it may outlast its deadline.
vettra_add_test(ToolScanTest SOURCES ToolScanTest.cpp
  LIBS vettra_scanner vettra_scanner_testsupport PRIVATE_PIDS)
vettra_add_test(ProcessTerminationTest SOURCES ProcessTerminationTest.cpp
  LIBS vettra_scanner vettra_scanner_testsupport PRIVATE_PIDS)
vettra_add_test(CliTest SOURCES CliTest.cpp LIBS vettra_scanner_testsupport Qt6::Network
  PRIVATE_PIDS)
vettra_add_test(FaultyToolTest SOURCES FaultyToolTest.cpp
  LIBS vettra_scanner vettra_scanner_testsupport PRIVATE_PIDS PRIVATE_MOUNTS TIMEOUT 300)
target_compile_definitions(FaultyToolTest PRIVATE VETTRA_CLI="$<TARGET_FILE:vettra-cli>")
add_dependencies(FaultyToolTest vettra-cli)
target_compile_definitions(CliTest PRIVATE VETTRA_CLI="$<TARGET_FILE:vettra-cli>")
add_dependencies(CliTest vettra-cli)
vettra_add_test(CliWatchTest SOURCES CliWatchTest.cpp ${PROJECT_SOURCE_DIR}/src/cli/Watch.cpp
  ${PROJECT_SOURCE_DIR}/src/cli/Cli.cpp ${PROJECT_SOURCE_DIR}/src/cli/RemoteCli.cpp
  LIBS vettra_scanner vettra_remote Qt6::Concurrent vettra_scanner_testsupport PRIVATE_PIDS)
target_compile_definitions(CliWatchTest PRIVATE VETTRA_CLI="$<TARGET_FILE:vettra-cli>")
add_dependencies(CliWatchTest vettra-cli)
# The lsof source when a listed pid is handed out again while lsof runs, and lsof's status 1.
vettra_add_test(LsofListingTest SOURCES LsofListingTest.cpp
  LIBS vettra_scanner vettra_scanner_testsupport PRIVATE_PIDS)
target_compile_definitions(LsofListingTest PRIVATE VETTRA_CLI="$<TARGET_FILE:vettra-cli>")
add_dependencies(LsofListingTest vettra-cli)
# The port of workers that share a socket after their parent ended, as both sources name it.
vettra_add_test(SharedSocketTest SOURCES SharedSocketTest.cpp
  LIBS vettra_scanner vettra_scanner_testsupport PRIVATE_PIDS)
