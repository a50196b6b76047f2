# Tests of the settings panel and the welcome view, on the offscreen platform.
vettra_add_test(SettingsViewTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SettingsViewTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SettingsTestSupport.h
  LIBS vettra_ui
  KIND gui)
vettra_add_test(OnboardingViewTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OnboardingViewTest.cpp ${CMAKE_CURRENT_LIST_DIR}/SettingsTestSupport.h
  LIBS vettra_ui
  KIND gui LABELS drawing)
