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
  ProcessLaunch.h
  ProcessLaunch.cpp
  TaskbarVisibility.h
  TaskbarVisibility.cpp
  TaskbarEntryState.h
  TaskbarEntryState.cpp
  TaskbarHint.h
  TaskbarHint${VETTRA_WINDOW_SYSTEM}.cpp
  SingleInstance.h
  SingleInstance.cpp
  ReducedMotion.h
  ReducedMotion.cpp
  SessionBus.h
  SessionBus.cpp
  StatusNotifierItem.h
  StatusNotifierItem.cpp
  QtPlatformChoice.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/material_icons.qrc
)
target_link_libraries(vettra_platform PUBLIC Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Concurrent
  Qt6::DBus)
if(VETTRA_WINDOW_SYSTEM STREQUAL "X11")
  target_link_libraries(vettra_platform PRIVATE PkgConfig::XCB)
endif()

# Where the panel goes: layer surfaces on Wayland where Qt's Wayland platform, the client library
# and its scanner are there; elsewhere windows place themselves or the compositor places them.
pkg_check_modules(WAYLAND_CLIENT IMPORTED_TARGET wayland-client)
find_program(WAYLAND_SCANNER wayland-scanner)
find_package(Qt6 QUIET COMPONENTS GuiPrivate)
pkg_check_modules(WAYLAND_PROTOCOLS wayland-protocols)
if(WAYLAND_CLIENT_FOUND AND WAYLAND_PROTOCOLS_FOUND AND WAYLAND_SCANNER AND TARGET Qt6::GuiPrivate)
  set(layer_xml ${CMAKE_CURRENT_SOURCE_DIR}/wayland/wlr-layer-shell-unstable-v1.xml)
  set(layer_header ${CMAKE_CURRENT_BINARY_DIR}/wlr-layer-shell-unstable-v1-client-protocol.h)
  set(layer_code ${CMAKE_CURRENT_BINARY_DIR}/wlr-layer-shell-unstable-v1-protocol.c)
  add_custom_command(OUTPUT ${layer_header}
    COMMAND ${WAYLAND_SCANNER} client-header ${layer_xml} ${layer_header}
    DEPENDS ${layer_xml} VERBATIM)
  add_custom_command(OUTPUT ${layer_code}
    COMMAND ${WAYLAND_SCANNER} private-code ${layer_xml} ${layer_code}
    DEPENDS ${layer_xml} VERBATIM)
  # get_popup names xdg_popup, whose interface comes from xdg-shell's generated code.
  pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
  set(xdg_xml ${WAYLAND_PROTOCOLS_DIR}/stable/xdg-shell/xdg-shell.xml)
  set(xdg_code ${CMAKE_CURRENT_BINARY_DIR}/xdg-shell-protocol.c)
  add_custom_command(OUTPUT ${xdg_code}
    COMMAND ${WAYLAND_SCANNER} private-code ${xdg_xml} ${xdg_code}
    DEPENDS ${xdg_xml} VERBATIM)
  target_sources(vettra_platform PRIVATE PanelPlacement.h PanelPlacementWayland.cpp
    ${layer_header} ${layer_code} ${xdg_code})
  target_include_directories(vettra_platform PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(vettra_platform PRIVATE PkgConfig::WAYLAND_CLIENT Qt6::GuiPrivate)
  set(VETTRA_WAYLAND_PANEL ON CACHE INTERNAL "")
else()
  message(STATUS "Wayland client library, wayland-protocols, wayland-scanner or Qt's private Gui headers "
                 "missing: "
                 "on Wayland the compositor places the panel")
  target_sources(vettra_platform PRIVATE PanelPlacement.h PanelPlacementNone.cpp)
  set(VETTRA_WAYLAND_PANEL OFF CACHE INTERNAL "")
endif()
