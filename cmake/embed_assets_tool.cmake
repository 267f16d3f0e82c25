# The asset embedder (tools/embed-assets), a build-time tool that runs on the build machine. A
# native build defines it beside the program; a cross build defines it in tools/native.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_executable(kestrune_embed_assets ${CMAKE_CURRENT_LIST_DIR}/../tools/embed-assets/embed_assets.cpp)
target_link_libraries(kestrune_embed_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::SODIUM)
kestrune_warnings(kestrune_embed_assets)
