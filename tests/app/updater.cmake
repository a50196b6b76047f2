vettra_add_test(test_updater KIND gui SOURCES UpdaterTest.cpp LIBS vettra_updater Qt6::Network)
