# The tray seam's back ends: the freedesktop StatusNotifierItem tray (GDBus,
# menu over libdbusmenu-glib) and the null host for tests.
pkg_check_modules(MURENTA_TRAY_DEPS REQUIRED IMPORTED_TARGET gio-2.0 gdk-pixbuf-2.0 dbusmenu-glib-0.4)

add_library(murenta_tray_null STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tray.h
  ${CMAKE_CURRENT_LIST_DIR}/fake/null_tray.cpp)
murenta_warnings(murenta_tray_null)
target_include_directories(murenta_tray_null PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(murenta_tray_null PUBLIC murenta_core)

add_library(murenta_tray_sni STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/sni_tray.h
  ${CMAKE_CURRENT_LIST_DIR}/linux/sni_tray.cpp)
murenta_warnings(murenta_tray_sni)
target_include_directories(murenta_tray_sni PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(murenta_tray_sni PUBLIC murenta_core PRIVATE PkgConfig::MURENTA_TRAY_DEPS)
