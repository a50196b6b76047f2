# process icons
target_sources(vettra_ui_icons PRIVATE
  ProcessIconView.h
  ProcessIconView.cpp
  ProcessIcons.h
  ProcessIcons.cpp
)
