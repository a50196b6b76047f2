# The panel: list model, keyboard navigation, popover view, port rows, and the English
# translation that gives the counted texts their plural forms.
target_sources(vettra_ui PRIVATE
  PortListState.h PortListState.cpp
  NavigationKeys.h NavigationKeys.cpp
  PanelStyle.h PanelStyle.cpp
  PanelWidgets.h PanelWidgets.cpp
  OverlayScrollBar.h OverlayScrollBar.cpp
  Localized.h Localized.cpp
  DeferredCall.h DeferredCall.cpp
  EasedFlag.h EasedFlag.cpp
  PortRowState.h PortRowState.cpp
  PortRowPainter.h PortRowPainter.cpp
  PortRowsModel.h PortRowsModel.cpp
  PortRowDelegate.h PortRowDelegate.cpp
  PortDetailsToolTip.h PortDetailsToolTip.cpp
  PortListView.h PortListView.cpp
  PopoverView.h PopoverView.cpp
)

qt_add_lrelease(vettra_ui
  TS_FILES ${PROJECT_SOURCE_DIR}/resources/translations/vettra_en.ts
  QM_FILES_OUTPUT_VARIABLE vettra_qm_files)
qt_add_resources(vettra_ui vettra_translations
  PREFIX /i18n
  BASE ${CMAKE_CURRENT_BINARY_DIR}
  FILES ${vettra_qm_files})

# The text cursor's blinking stops while nothing is typed.
target_sources(vettra_ui PRIVATE CursorBlink.h CursorBlink.cpp)
