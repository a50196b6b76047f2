# symbols, system colours, desktop entries, window listing ("Show in Dock"), single instance

# The symbol font is embedded from the system package at build time, never copied into the tree.
find_file(VETTRA_SYMBOL_FONT MaterialIcons-Regular.ttf
  PATHS /usr/share/fonts/truetype/material-design-icons-iconfont
  NO_DEFAULT_PATH
  DOC "MaterialIcons-Regular.ttf from the Debian package fonts-material-design-icons-iconfont")
if(NOT VETTRA_SYMBOL_FONT)
  message(FATAL_ERROR
    "MaterialIcons-Regular.ttf not found. Install the Debian package "
    "fonts-material-design-icons-iconfont (scripts/deps) or set -DVETTRA_SYMBOL_FONT=/path/to/it.")
endif()
configure_file(${PROJECT_SOURCE_DIR}/resources/fonts/material-icons.qrc.in
  ${CMAKE_CURRENT_BINARY_DIR}/material_icons.qrc @ONLY)

target_sources(vettra_platform PRIVATE
  Symbols.h
  Symbols.cpp
  SystemColors.h
  SystemColors.cpp
  DesktopEntries.h
  DesktopEntries.cpp
  ShowInDock.h
  ShowInDock.cpp
  SingleInstance.h
  SingleInstance.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/material_icons.qrc
)
target_link_libraries(vettra_platform PUBLIC Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Concurrent
  PRIVATE PkgConfig::XCB)
