# The dialog that tells why the program ends: GTK (the null one is in the header).
pkg_check_modules(MURENTA_FATAL_DIALOG_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_library(murenta_fatal_dialog_gtk STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/gtk_fatal_dialog.cpp)
murenta_warnings(murenta_fatal_dialog_gtk)
target_link_libraries(murenta_fatal_dialog_gtk PUBLIC murenta_core murenta_platform
                      PRIVATE PkgConfig::MURENTA_FATAL_DIALOG_GTK)
