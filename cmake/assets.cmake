# The launcher page's files compiled into the program: tools/embed-assets turns ui/, the fonts
# from npm and the rendered logo into a C++ source with the brotli-compressed asset table and
# the script hash the page's Content-Security-Policy needs.

find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

set(KESTRUNE_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(_kestrune_fonts ${CMAKE_SOURCE_DIR}/node_modules/@fontsource-variable)
set(KESTRUNE_CINZEL_WOFF2 ${_kestrune_fonts}/cinzel/files/cinzel-latin-wght-normal.woff2)
set(KESTRUNE_INTER_WOFF2 ${_kestrune_fonts}/inter/files/inter-latin-wght-normal.woff2)
foreach(font IN ITEMS ${KESTRUNE_CINZEL_WOFF2} ${KESTRUNE_INTER_WOFF2})
  if(NOT EXISTS ${font})
    message(FATAL_ERROR "${font} is missing: run scripts/setup (npm ci) first")
  endif()
endforeach()

# A build-time tool, never shipped. A cross build makes it for the build machine in a build of
# its own (tools/native), where the target's pkg-config and compilers cannot reach.
if(CMAKE_CROSSCOMPILING)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  include(ExternalProject)
  set(_kestrune_native_tools ${CMAKE_BINARY_DIR}/native-tools)
  set(KESTRUNE_EMBED_ASSETS ${_kestrune_native_tools}/kestrune_embed_assets)
  ExternalProject_Add(kestrune_native_tools
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/tools/native
    BINARY_DIR ${_kestrune_native_tools}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_WERROR=${KESTRUNE_WERROR}
               -DCMAKE_CXX_COMPILER=c++
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${KESTRUNE_EMBED_ASSETS})
  set(_kestrune_embed_assets_target kestrune_native_tools)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/embed_assets_tool.cmake)
  set(KESTRUNE_EMBED_ASSETS kestrune_embed_assets)
  set(_kestrune_embed_assets_target kestrune_embed_assets)
endif()

# Adds the generated table to `target`. Called from the folder that creates the target, after
# the portal and chat origins are set, since a custom command's output is only built for targets
# of its own folder.
function(kestrune_embed_assets target)
  if(NOT DEFINED KESTRUNE_LOGO_WEBP OR NOT TARGET kestrune_artwork)
    message(FATAL_ERROR "cmake/artwork.cmake must be included before the assets are embedded")
  endif()
  set(output ${CMAKE_BINARY_DIR}/generated/app/assets/embedded_assets.cpp)
  set(inputs
      /index.html=${KESTRUNE_UI_DIR}/index.html
      /launcher.js=${KESTRUNE_UI_DIR}/launcher.js
      /launcher.css=${KESTRUNE_UI_DIR}/launcher.css
      /fonts/cinzel.woff2=${KESTRUNE_CINZEL_WOFF2}
      /fonts/inter.woff2=${KESTRUNE_INTER_WOFF2}
      /img/logo.webp=${KESTRUNE_LOGO_WEBP})
  set(files)
  foreach(input IN LISTS inputs)
    string(REGEX REPLACE "^[^=]*=" "" file "${input}")
    list(APPEND files ${file})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${KESTRUNE_EMBED_ASSETS} --output ${output}
            --replace PORTAL=${KESTRUNE_PORTAL_ORIGIN}
            --replace CHAT=${KESTRUNE_CHAT_INVITATION}
            --script-hash /launcher.js
            ${inputs}
    DEPENDS ${_kestrune_embed_assets_target} ${files} ${CMAKE_SOURCE_DIR}/cmake/assets.cmake
    COMMENT "Embedding the launcher page"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  target_link_libraries(${target} PRIVATE PkgConfig::BROTLIDEC)
  # The logo is made in another folder: its file dependency needs the target order too.
  add_dependencies(${target} kestrune_artwork)
endfunction()
