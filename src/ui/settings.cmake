# The settings panel and the welcome view, with their small widgets.
target_sources(vettra_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SettingsStyle.h
  ${CMAKE_CURRENT_LIST_DIR}/SettingsStyle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsWidgets.h
  ${CMAKE_CURRENT_LIST_DIR}/SettingsWidgets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ToggleSwitch.h
  ${CMAKE_CURRENT_LIST_DIR}/ToggleSwitch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DesktopHooks.h
  ${CMAKE_CURRENT_LIST_DIR}/DesktopHooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsView.h
  ${CMAKE_CURRENT_LIST_DIR}/SettingsView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RemoteHostsSettings.h
  ${CMAKE_CURRENT_LIST_DIR}/RemoteHostsSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OnboardingView.h
  ${CMAKE_CURRENT_LIST_DIR}/OnboardingView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OnboardingCheckBox.h
  ${CMAKE_CURRENT_LIST_DIR}/OnboardingCheckBox.cpp
)
