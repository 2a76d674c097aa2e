# The user's base directories (data, configuration) on a freedesktop system.
add_library(murenta_xdg_dirs STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/xdg_dirs.cpp)
murenta_warnings(murenta_xdg_dirs)
target_link_libraries(murenta_xdg_dirs PUBLIC murenta_platform)
