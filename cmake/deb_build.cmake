# What a build for the Debian package adds to the release build: Debian's hardening and debug
# flags as dpkg-buildflags gives them (with every hardening feature on), and neither the source
# nor the build folder in the binaries, so that the package does not say where it was built.
# The optimisation level stays the build type's.
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _kestrune_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(_kestrune_flags UNIX_COMMAND "${_kestrune_flags}")
  list(FILTER _kestrune_flags EXCLUDE REGEX "^-O[0-9s]?$|^-ffile-prefix-map=")
  set(_kestrune_deb_${kind} ${_kestrune_flags})
endforeach()
add_compile_options(${_kestrune_deb_CPPFLAGS} ${_kestrune_deb_CXXFLAGS}
                    -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_link_options(${_kestrune_deb_LDFLAGS})
