# The desktop seams (global shortcuts, clipboard, window system): fakes for
# tests, and the X11 back ends (XGrabKey, GTK's clipboard, XTest).
add_library(murenta_desktop_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fake_desktop.cpp)
murenta_warnings(murenta_desktop_fake)
target_link_libraries(murenta_desktop_fake PUBLIC murenta_core murenta_platform)

pkg_check_modules(X11_DESKTOP_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 gdk-x11-3.0 x11 xcb xtst)
add_library(murenta_desktop_x11 STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_global_shortcuts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_window_system.cpp)
murenta_warnings(murenta_desktop_x11)
target_link_libraries(murenta_desktop_x11 PUBLIC murenta_core murenta_platform PRIVATE PkgConfig::X11_DESKTOP_DEPS)
