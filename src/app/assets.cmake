# The page files: the asset source (murenta_asset_source, table-agnostic, for
# tests with tables of their own) and the table built from ui/dist
# (murenta_assets).
include(${CMAKE_SOURCE_DIR}/tools/embed_assets/EmbedAssets.cmake)
pkg_check_modules(BROTLI_DECODER REQUIRED IMPORTED_TARGET libbrotlidec)

add_library(murenta_asset_source STATIC ${CMAKE_CURRENT_LIST_DIR}/assets.cpp)
murenta_warnings(murenta_asset_source)
target_include_directories(murenta_asset_source PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(murenta_asset_source PRIVATE PkgConfig::BROTLI_DECODER)

murenta_embed_assets(
  DIST ${CMAKE_SOURCE_DIR}/ui/dist
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp
  FUNCTION murenta::embedded_asset_table)
add_library(murenta_assets STATIC ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
target_link_libraries(murenta_assets PUBLIC murenta_asset_source)
