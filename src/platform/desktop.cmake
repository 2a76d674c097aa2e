# The desktop seams (global shortcuts, clipboard, window system): fakes for
# tests, and the X11 back ends (XGrabKey, GTK's clipboard, XTest).
add_library(murenta_desktop_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fake_desktop.cpp)
murenta_warnings(murenta_desktop_fake)
target_link_libraries(murenta_desktop_fake PUBLIC murenta_core murenta_platform)
