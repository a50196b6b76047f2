#
vettra_add_test(test_symbols SOURCES SymbolsTest.cpp LIBS vettra_platform KIND gui)
