# tests of the ui, see CMakeLists.txt
vettra_add_test(test_process_icon SOURCES ProcessIconViewTest.cpp LIBS vettra_ui_icons KIND gui LABELS drawing)
vettra_add_test(test_artwork SOURCES ArtworkTest.cpp ${PROJECT_SOURCE_DIR}/resources/icons/icons.qrc
  LIBS Qt6::Svg KIND gui LABELS drawing)
vettra_add_test(ProcessIconsTest SOURCES ProcessIconsTest.cpp LIBS vettra_ui_icons KIND gui PRIVATE_PIDS)
target_compile_definitions(ProcessIconsTest PRIVATE
  VETTRA_TEST_LISTENER="$<TARGET_FILE:vettra-test-listener>")
add_dependencies(ProcessIconsTest vettra-test-listener)
