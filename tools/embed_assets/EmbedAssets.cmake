# murenta_embed_assets(DIST dir OUTPUT file.cpp FUNCTION ns::name)
# Generates file.cpp holding every file of `dir` as a Brotli table, returned by
# `const murenta::AssetTable& ns::name()`. The files are globbed with
# CONFIGURE_DEPENDS, so new bundle names (their hashes change with every
# interface build) are picked up without a manual re-configure.
include_guard(GLOBAL)

function(murenta_embed_assets)
  cmake_parse_arguments(E "" "DIST;OUTPUT;FUNCTION" "" ${ARGN})
  if(NOT EXISTS "${E_DIST}/index.html")
    message(FATAL_ERROR
      "${E_DIST}/index.html does not exist: the web interface is not built.\n"
      "Run scripts/build (or `npm ci && npm run build` in ui/) before configuring with cmake.")
  endif()
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_DIST}/*")
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND embed_assets --dist ${E_DIST} --output ${E_OUTPUT} --function ${E_FUNCTION}
    DEPENDS embed_assets ${dist_files}
    COMMENT "Embedding ${E_DIST}"
    VERBATIM)
endfunction()
