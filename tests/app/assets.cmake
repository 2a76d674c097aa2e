# Embedded page files: the real table from ui/dist, a small fixture table, and
# the build tool itself.
find_package(OpenSSL REQUIRED)
include(${CMAKE_SOURCE_DIR}/tools/embed_assets/EmbedAssets.cmake)
murenta_embed_assets(
  DIST ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/site
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/fixture_assets.cpp
  FUNCTION murenta::testing::fixture_asset_table)

murenta_test(NAME app_assets_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/embed_assets_tool_test.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/fixture_assets.cpp
  LIBS murenta_assets murenta_embed_support OpenSSL::Crypto)
if(TARGET app_assets_tests)
  target_compile_definitions(app_assets_tests PRIVATE
    MURENTA_UI_DIST="${CMAKE_SOURCE_DIR}/ui/dist"
    MURENTA_EMBED_ASSETS_TOOL="$<TARGET_FILE:embed_assets>")
  add_dependencies(app_assets_tests embed_assets)
endif()
