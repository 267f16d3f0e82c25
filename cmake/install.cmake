# Install layout for Linux desktops: the program, its freedesktop entry and the hicolor icons that
# the entry names (ar.kestrune.launcher). Included at the end of the root CMakeLists.txt because it
# needs the kestrune target from src/ and the icon paths from cmake/artwork.cmake.
include(GNUInstallDirs)

install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(UNIX AND NOT APPLE)
  set(_kestrune_app_id ar.kestrune.launcher)
  # The entry starts the program by its full path: a session's PATH may lack its folder
  # (systemd's default PATH has no /usr/games). Its StartupWMClass is the window's WM_CLASS: the
  # app id, which the shell names the program with.
  set(KESTRUNE_INSTALLED_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/kestrune)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/linux/${_kestrune_app_id}.desktop.in
                 ${CMAKE_BINARY_DIR}/packaging/${_kestrune_app_id}.desktop @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${_kestrune_app_id}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  set(_kestrune_hicolor ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  foreach(pair IN ITEMS "16x16.png:16x16" "24x24.png:24x24" "32x32.png:32x32" "48x48.png:48x48"
                        "128x128.png:128x128" "128x128@2x.png:256x256")
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 file)
    list(GET pair 1 dir)
    install(FILES ${KESTRUNE_ICONS_DIR}/${file} DESTINATION ${_kestrune_hicolor}/${dir}/apps
            RENAME ${_kestrune_app_id}.png)
  endforeach()
  # The full emblem for the large sizes (launchers, app grids), on a square canvas as icon themes
  # expect; the PNGs above cover the small ones.
  install(FILES ${KESTRUNE_SQUARE_EMBLEM_SVG} DESTINATION ${_kestrune_hicolor}/scalable/apps
          RENAME ${_kestrune_app_id}.svg)
endif()
