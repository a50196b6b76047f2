# Installs the build into a fresh DESTDIR and checks that each file a desktop needs has landed.
# Run as: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -P CheckInstall.cmake
string(RANDOM LENGTH 12 tag)
set(root "${BUILD_DIR}/test-output/install-${tag}")
file(REMOVE_RECURSE "${root}")

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  file(REMOVE_RECURSE "${root}")
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

set(problems "")
foreach(path
    usr/bin/vettra
    usr/bin/vettra-cli
    usr/share/applications/vettra.desktop
    usr/share/icons/hicolor/scalable/apps/vettra.svg
    usr/share/vettra/translations/vettra_en.qm
    usr/share/man/man1/vettra.1.gz
    usr/share/man/man1/vettra-cli.1.gz
    usr/share/bash-completion/completions/vettra-cli
    usr/share/zsh/vendor-completions/_vettra-cli
    usr/share/fish/vendor_completions.d/vettra-cli.fish
    usr/share/metainfo/app.vettra.Vettra.metainfo.xml)
  if(NOT EXISTS "${root}/${path}")
    string(APPEND problems "  missing: /${path}\n")
  endif()
endforeach()
foreach(program usr/bin/vettra usr/bin/vettra-cli)
  execute_process(COMMAND test -x "${root}/${program}" RESULT_VARIABLE runnable)
  if(NOT runnable EQUAL 0)
    string(APPEND problems "  not executable: /${program}\n")
  endif()
endforeach()

# The entry names the icon and the program by the names they were installed under.
if(EXISTS "${root}/usr/share/applications/vettra.desktop")
  file(STRINGS "${root}/usr/share/applications/vettra.desktop" entry)
  foreach(line "Exec=vettra" "Icon=vettra")
    list(FIND entry "${line}" at)
    if(at EQUAL -1)
      string(APPEND problems "  vettra.desktop lacks ${line}\n")
    endif()
  endforeach()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files
  "${SOURCE_DIR}/resources/icons/vettra.svg" "${root}/usr/share/icons/hicolor/scalable/apps/vettra.svg"
  RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  string(APPEND problems "  the installed icon is not the application icon\n")
endif()

file(REMOVE_RECURSE "${root}")
if(problems)
  message(FATAL_ERROR "installation incomplete:\n${problems}")
endif()
