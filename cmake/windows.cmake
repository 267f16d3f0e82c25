# What every Windows executable of the project carries: the application manifest, the program
# icon and the version resource; and the C++ runtime DLLs beside it.
#
# The runtime is linked as DLLs, not statically: with GCC 12 in C++23 mode a static libstdc++
# defines std::type_info::operator== a second time, and the only way to link it statically is
# --allow-multiple-definition, which would also hide real duplicate definitions of our own.

# The tests' stand-in installer is plain C.
enable_language(C)
enable_language(RC)

set(_kestrune_windows_resources ${CMAKE_SOURCE_DIR}/src/platform/windows/resources)
set(KESTRUNE_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(KESTRUNE_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(KESTRUNE_MANIFEST_FILE ${_kestrune_windows_resources}/kestrune.manifest)
set(KESTRUNE_RESOURCE_FILE ${CMAKE_BINARY_DIR}/generated/kestrune.rc)
configure_file(${_kestrune_windows_resources}/kestrune.rc.in ${KESTRUNE_RESOURCE_FILE} @ONLY)

set(KESTRUNE_WINDOWS_RUNTIME)
foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "the compiler does not know where ${dll} is")
  endif()
  list(APPEND KESTRUNE_WINDOWS_RUNTIME ${path})
endforeach()
find_program(KESTRUNE_MINGW_STRIP x86_64-w64-mingw32-strip REQUIRED)

# The resources in `target`, and the runtime DLLs (without their debugging symbols) beside it.
function(kestrune_windows_executable target)
  target_sources(${target} PRIVATE ${KESTRUNE_RESOURCE_FILE})
  set_source_files_properties(${KESTRUNE_RESOURCE_FILE} PROPERTIES
    OBJECT_DEPENDS "${KESTRUNE_MANIFEST_FILE};${KESTRUNE_ICONS_DIR}/icon.ico")
  add_dependencies(${target} kestrune_artwork)
  foreach(dll IN LISTS KESTRUNE_WINDOWS_RUNTIME)
    get_filename_component(name ${dll} NAME)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${KESTRUNE_MINGW_STRIP} --strip-debug -o $<TARGET_FILE_DIR:${target}>/${name} ${dll}
      VERBATIM)
  endforeach()
endfunction()
