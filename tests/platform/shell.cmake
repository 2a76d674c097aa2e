murenta_test(NAME page_bridge_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_bridge_test.cpp LIBS murenta_page_bridge)

pkg_check_modules(X11_FOR_TESTS REQUIRED IMPORTED_TARGET x11)
murenta_test(NAME gtk_shell_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk_shell_test.cpp
             LIBS murenta_shell_gtk murenta_app_config PkgConfig::X11_FOR_TESTS LABELS desktop TIMEOUT 90)

murenta_test(NAME gtk_shell_replies_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk_shell_replies_test.cpp
             LIBS murenta_shell_gtk murenta_app_config LABELS desktop TIMEOUT 90)
