#
# The tray application: the delegate with fakes, the tray icon, panel and single-instance pieces
# offscreen, the whole application under Xvfb with a real tray host, and the installation.
vettra_add_test(AppDelegateTest SOURCES AppDelegateTest.cpp LIBS vettra_app KIND gui)
vettra_add_test(TrayTest SOURCES TrayTest.cpp LIBS vettra_app KIND gui)
