#
# The tray application: the delegate and its platform pieces (a library, so that the tests can
# run them), the executable, and what `cmake --install` puts on the system.
add_library(vettra_app STATIC
  AppServices.h
  AppDelegate.h AppDelegate.cpp
  AgentApprovals.h AgentApprovals.cpp
  AppPlatform.h AppPlatform.cpp
  StatusItem.h StatusItem.cpp
  PanelWindow.h PanelWindow.cpp
  VettraApp.h VettraApp.cpp
)
target_include_directories(vettra_app PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vettra_app
  PUBLIC vettra_updater vettra_ui vettra_hotkey vettra_notify vettra_desktop vettra_scanner
         vettra_stores
         Qt6::Widgets Qt6::Network Qt6::Svg
  PRIVATE vettra_warnings)
qt_add_resources(vettra_app vettra_app_icons
  PREFIX /icons
  BASE ${PROJECT_SOURCE_DIR}/resources/icons
  FILES ${PROJECT_SOURCE_DIR}/resources/icons/vettra.svg
        ${PROJECT_SOURCE_DIR}/resources/icons/tray-icon.svg)

add_executable(vettra main.cpp)
target_link_libraries(vettra PRIVATE vettra_app vettra_warnings)

install(TARGETS vettra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/resources/vettra.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/vettra.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The application reads its embedded copy; the installed one is for translators and packagers.
install(FILES ${CMAKE_BINARY_DIR}/src/ui/vettra_en.qm
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vettra/translations)
