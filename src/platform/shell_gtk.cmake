# The page bridge's pure rules, and the GTK/WebKitGTK shell built on them.
find_package(nlohmann_json REQUIRED)
add_library(murenta_page_bridge STATIC ${CMAKE_CURRENT_LIST_DIR}/page_bridge.cpp)
murenta_warnings(murenta_page_bridge)
target_link_libraries(murenta_page_bridge PUBLIC murenta_core murenta_platform nlohmann_json::nlohmann_json)

pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 gdk-x11-3.0 webkit2gtk-4.1)
add_library(murenta_shell_gtk STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/gtk_shell.cpp
            ${CMAKE_CURRENT_LIST_DIR}/linux/web_process_watch.cpp)
murenta_warnings(murenta_shell_gtk)
target_link_libraries(murenta_shell_gtk PUBLIC murenta_page_bridge PkgConfig::GTK_WEBKIT)

# A shell without a desktop, for tests of the code above it.
add_library(murenta_shell_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fake_shell.cpp)
murenta_warnings(murenta_shell_fake)
target_link_libraries(murenta_shell_fake PUBLIC murenta_core murenta_platform)
