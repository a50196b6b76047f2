#
vettra_add_test(test_symbols SOURCES SymbolsTest.cpp LIBS vettra_platform KIND gui)
vettra_add_test(test_desktop_entries SOURCES DesktopEntriesTest.cpp LIBS vettra_platform KIND gui)
