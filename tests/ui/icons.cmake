# tests of the ui, see CMakeLists.txt
vettra_add_test(test_process_icon SOURCES ProcessIconViewTest.cpp LIBS vettra_ui_icons KIND gui)
