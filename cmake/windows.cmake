# What every Windows executable of the project carries: the application manifest, the program
# icon and the version resource; and the C++ runtime DLLs and the WebView2 loader beside it.
#
# The runtime is linked as DLLs, not statically: with GCC 12 in C++23 mode a static libstdc++
# defines std::type_info::operator== a second time, and the only way to link it statically is
# --allow-multiple-definition, which would also hide real duplicate definitions of our own.

# Windows 10 and later (WebView2's own floor): the per-monitor DPI functions.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

# Reproducible: no link time in the PE header, and neither the source nor the build folder in
# the binaries or their debug information (two builds of one commit in two folders give the
# same bytes).
add_link_options(-Wl,--no-insert-timestamp)
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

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

# The WebView2 SDK (NuGet Microsoft.Web.WebView2, restored by scripts/setup --windows): only its
# headers, and its x64 WebView2Loader.dll, which ships beside the program and is loaded at run
# time. mingw-w64 lacks one header the SDK's includes; src/shell/webview2/compat provides it.
if(NOT KESTRUNE_WEBVIEW2_SDK AND DEFINED ENV{KESTRUNE_WEBVIEW2_SDK})
  set(KESTRUNE_WEBVIEW2_SDK $ENV{KESTRUNE_WEBVIEW2_SDK})
endif()
set(KESTRUNE_WEBVIEW2_SDK "${KESTRUNE_WEBVIEW2_SDK}" CACHE PATH
    "The restored Microsoft.Web.WebView2 package (scripts/windows-webview2-sdk --path)")
set(KESTRUNE_WEBVIEW2_LOADER ${KESTRUNE_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)
if(NOT EXISTS "${KESTRUNE_WEBVIEW2_SDK}/build/native/include/WebView2.h" OR
   NOT EXISTS "${KESTRUNE_WEBVIEW2_LOADER}")
  message(FATAL_ERROR "KESTRUNE_WEBVIEW2_SDK must name the WebView2 SDK restored by "
                      "scripts/setup --windows (scripts/windows-webview2-sdk --path prints it)")
endif()
# The SDK's headers only: the runtime the launcher asks for is its own choice
# (src/shell/webview2/runtime_requirement.hpp), older than the SDK's target.
add_library(kestrune_webview2_sdk INTERFACE)
target_include_directories(kestrune_webview2_sdk SYSTEM INTERFACE
  ${KESTRUNE_WEBVIEW2_SDK}/build/native/include ${CMAKE_SOURCE_DIR}/src/shell/webview2/compat)

# The resources in `target`, and the runtime DLLs (without their debugging symbols) beside it.
function(kestrune_windows_executable target)
  target_sources(${target} PRIVATE ${KESTRUNE_RESOURCE_FILE})
  set_source_files_properties(${KESTRUNE_RESOURCE_FILE} PROPERTIES
    OBJECT_DEPENDS "${KESTRUNE_MANIFEST_FILE};${KESTRUNE_ICONS_DIR}/icon.ico")
  add_dependencies(${target} kestrune_artwork)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KESTRUNE_WEBVIEW2_LOADER}
            $<TARGET_FILE_DIR:${target}>/WebView2Loader.dll
    VERBATIM)
  foreach(dll IN LISTS KESTRUNE_WINDOWS_RUNTIME)
    get_filename_component(name ${dll} NAME)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${KESTRUNE_MINGW_STRIP} --strip-debug -o $<TARGET_FILE_DIR:${target}>/${name} ${dll}
      VERBATIM)
  endforeach()
endfunction()
