# Update checks: the feed, the updater and its window.
add_library(vettra_updater STATIC
  UpdateFeed.h UpdateFeed.cpp
  Updater.h Updater.cpp
  UpdateWindow.h UpdateWindow.cpp
  UpdatePrompts.h UpdatePrompts.cpp
)
target_include_directories(vettra_updater PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vettra_updater PUBLIC vettra_stores Qt6::Widgets Qt6::Network PRIVATE vettra_warnings)
