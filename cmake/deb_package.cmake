# The Debian package (kestrune_<version>_amd64.deb), made by CPack from a build configured with
# KESTRUNE_DEB_PACKAGE (the deb presets): what install.cmake installs, plus the web-process
# module in its own folder, the AppStream metainfo, the copyright file and the changelog. Its
# Depends come from dpkg-shlibdeps; the binaries are stripped and their debug information goes
# into a kestrune-dbgsym package beside it. kestrune_release deb drives it.

set(_kestrune_linux_packaging ${CMAKE_SOURCE_DIR}/packaging/linux)
set(_kestrune_doc ${CMAKE_INSTALL_DATADIR}/doc/kestrune)

# The changelog's first entry is this version's, and its date is the release date: the
# metainfo lists every entry as a release, and the manual page carries the date.
include(${CMAKE_SOURCE_DIR}/cmake/changelog.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kestrune_linux_packaging}/changelog)
kestrune_read_changelog(${_kestrune_linux_packaging}/changelog)
if(NOT KESTRUNE_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/linux/changelog starts with version ${KESTRUNE_CHANGELOG_VERSION}: "
                      "add an entry for ${PROJECT_VERSION} first")
endif()
# The release time in seconds, which kestrune_release deb gives the package's files when no
# SOURCE_DATE_EPOCH is set (as Debian's own tools take it from the changelog).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/packaging/release-epoch CONTENT "${KESTRUNE_RELEASE_EPOCH}\n")
set(KESTRUNE_VERSION ${PROJECT_VERSION})
configure_file(${_kestrune_linux_packaging}/ar.kestrune.launcher.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/ar.kestrune.launcher.metainfo.xml @ONLY)
configure_file(${_kestrune_linux_packaging}/kestrune.6.in ${CMAKE_BINARY_DIR}/packaging/kestrune.6
               @ONLY)

# gzip -n: no name or time in the header, so that the same text gives the same bytes.
foreach(file IN ITEMS ${_kestrune_linux_packaging}/changelog ${CMAKE_BINARY_DIR}/packaging/kestrune.6)
  get_filename_component(name ${file} NAME)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/${name}.gz
    COMMAND gzip -9n -c ${file} > ${CMAKE_BINARY_DIR}/packaging/${name}.gz
    DEPENDS ${file} VERBATIM)
  list(APPEND _kestrune_compressed ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
endforeach()
add_custom_target(kestrune_deb_compressed ALL DEPENDS ${_kestrune_compressed})

install(TARGETS kestrune_navigation_gate
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kestrune/web-extensions)
install(FILES ${CMAKE_BINARY_DIR}/packaging/ar.kestrune.launcher.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_kestrune_linux_packaging}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${_kestrune_doc})
install(FILES ${CMAKE_BINARY_DIR}/packaging/kestrune.6.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
# The installed program says it came in a Debian package: it leaves its updates to apt.
install(CODE "execute_process(
  COMMAND $<TARGET_FILE:kestrune_release> mark
          --executable \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrune\"
          --kind deb
  COMMAND_ERROR_IS_FATAL ANY)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kestrune)
set(CPACK_PACKAGE_CONTACT "Kestrune <launcher@kestrune.ar>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher for the Kestrune browser game")
# One line per line of the control file's extended description (lintian wants them short).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Kestrune is a browser game. Its desktop launcher is the window players open"
  "first: it shows the game's worlds with their player counts and the release"
  "notes, keeps the game's data (about 900 MB) fresh before the game needs it,"
  "and opens the game in a window of its own that never leaves the game site."
  "The launcher is in Spanish.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://kestrune.ar)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not libraries, so dpkg-shlibdeps cannot find them: the root certificates every HTTPS request
# of the program checks the servers against, and what the engine's sandbox, which the program
# turns on for its web processes, runs them in (bubblewrap) and filters their D-Bus through.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, bubblewrap (>= 0.3.1), xdg-dbus-proxy")
# No Recommends: what would help the game (GStreamer's decoders, GL drivers, the desktop portal)
# the engine's own package already recommends, and its sound sinks (PulseAudio's too) come with
# the plugins it depends on. No Bugs field: reportbug reports only to a debbugs server (lintian
# warns about any other), and the Maintainer field already gives the address to write to.
# The debug information package strips the binaries itself (CPACK_STRIP_FILES would strip them
# before it could keep their debug information).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_SOURCE_IGNORE_FILES .*)
include(CPack)
