# sources of the ui, see CMakeLists.txt
