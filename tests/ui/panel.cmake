# tests of the ui, see CMakeLists.txt
