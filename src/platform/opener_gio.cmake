# Opening files and folders with the desktop's default handler: GIO, and the fake.
pkg_check_modules(MURENTA_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(murenta_opener_gio STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/gio_opener.cpp)
murenta_warnings(murenta_opener_gio)
target_link_libraries(murenta_opener_gio PUBLIC murenta_core murenta_platform PRIVATE PkgConfig::MURENTA_GIO)

add_library(murenta_opener_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/fake_opener.cpp)
murenta_warnings(murenta_opener_fake)
target_link_libraries(murenta_opener_fake PUBLIC murenta_core murenta_platform)
