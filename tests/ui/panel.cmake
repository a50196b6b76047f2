# Tests of the panel: the list model (no display), the rows and the popover on the offscreen
# platform, and a screenshot of the panel.
vettra_add_test(PortListStateTest
  SOURCES PortListStateTest.cpp PanelTestSupport.h
  LIBS vettra_ui
  KIND core)
vettra_add_test(PopoverViewTest
  SOURCES PopoverViewTest.cpp PanelTestSupport.h
  LIBS vettra_ui
  KIND gui)
vettra_add_test(PopoverScreenshotTest
  SOURCES PopoverScreenshotTest.cpp PanelTestSupport.h
  LIBS vettra_ui
  KIND gui LABELS drawing)
vettra_add_test(PortRowPainterTest
  SOURCES PortRowPainterTest.cpp PanelTestSupport.h
  LIBS vettra_ui
  KIND gui)
vettra_add_test(PortDetailsTest
  SOURCES PortDetailsTest.cpp PanelTestSupport.h
  LIBS vettra_ui
  KIND gui)
vettra_add_test(CursorBlinkTest
  SOURCES CursorBlinkTest.cpp
  LIBS vettra_ui
  KIND gui)
