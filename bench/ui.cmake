# The panel with 5 000 ports: model derivations, rederive and repaint, scroll steps.
if(TARGET benchmark::benchmark)
  add_executable(ui_panel_bench ui_panel_bench.cpp)
  target_link_libraries(ui_panel_bench PRIVATE vettra_ui benchmark::benchmark vettra_warnings)
endif()

# One repaint of 20 visible rows of running processes beside a desktop's worth of entries.
if(TARGET benchmark::benchmark)
  add_executable(icon_repaint_bench icon_repaint_bench.cpp)
  target_link_libraries(icon_repaint_bench PRIVATE vettra_ui benchmark::benchmark vettra_warnings)
endif()

# The panel in a window of its own with a fixed list, for bench/x_panel_cost.sh on Xvfb.
add_executable(x_panel_host x_panel_host.cpp)
target_link_libraries(x_panel_host PRIVATE vettra_ui vettra_warnings)
