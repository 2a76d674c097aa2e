# The application icons, compiled in: icons/32x32.png byte for byte (the tray
# decodes it) and the decoded pixels of icons/16x16.png (the default window
# icon). A small host tool decodes and checks them at build time.
pkg_check_modules(MURENTA_ICONS_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

add_executable(murenta_icon_embedder ${CMAKE_CURRENT_LIST_DIR}/linux/icon_embedder.cpp)
murenta_warnings(murenta_icon_embedder)
target_link_libraries(murenta_icon_embedder PRIVATE PkgConfig::MURENTA_ICONS_PIXBUF)

set(murenta_tray_icon_png ${CMAKE_SOURCE_DIR}/icons/32x32.png)
set(murenta_window_icon_png ${CMAKE_SOURCE_DIR}/icons/16x16.png)
set(murenta_icons_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/icons_data.cpp)
add_custom_command(
  OUTPUT ${murenta_icons_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND murenta_icon_embedder ${murenta_icons_cpp} ${murenta_tray_icon_png} ${murenta_window_icon_png}
  DEPENDS murenta_icon_embedder ${murenta_tray_icon_png} ${murenta_window_icon_png}
  COMMENT "Embedding the application icons"
  VERBATIM)

add_library(murenta_icons STATIC ${murenta_icons_cpp} ${CMAKE_CURRENT_LIST_DIR}/icons.h)
murenta_warnings(murenta_icons)
target_include_directories(murenta_icons PUBLIC ${CMAKE_SOURCE_DIR}/src)
