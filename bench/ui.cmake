# The panel with 5 000 ports: model derivations, rederive and repaint, scroll steps.
if(TARGET benchmark::benchmark)
  add_executable(ui_panel_bench ui_panel_bench.cpp)
  target_link_libraries(ui_panel_bench PRIVATE vettra_ui benchmark::benchmark vettra_warnings)
endif()
