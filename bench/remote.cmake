# The cost of idle remote hosts, against a real sshd on a second machine of its own.
add_executable(remote_idle_cost remote_idle_cost.cpp ${PROJECT_SOURCE_DIR}/tests/remote/SshHost.cpp
  ${PROJECT_SOURCE_DIR}/tests/remote/SshHost.h)
target_include_directories(remote_idle_cost PRIVATE ${PROJECT_SOURCE_DIR}/tests/remote)
target_link_libraries(remote_idle_cost PRIVATE vettra_remote Qt6::Core vettra_warnings)
