murenta_test(NAME page_bridge_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_bridge_test.cpp LIBS murenta_page_bridge)

pkg_check_modules(X11_FOR_TESTS REQUIRED IMPORTED_TARGET x11)
murenta_test(NAME gtk_shell_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk_shell_test.cpp
             LIBS murenta_shell_gtk murenta_app_config PkgConfig::X11_FOR_TESTS LABELS desktop TIMEOUT 300)

murenta_test(NAME gtk_shell_replies_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk_shell_replies_test.cpp
             LIBS murenta_shell_gtk murenta_app_config LABELS desktop TIMEOUT 300)
# Long texts in parts once more in the users' locale, which GTK takes from the environment.
add_test(NAME gtk_shell_replies_pt_BR COMMAND gtk_shell_replies_tests)
murenta_test_timeout(replies_pt_br_timeout 600)
set_tests_properties(gtk_shell_replies_pt_BR PROPERTIES
  ENVIRONMENT "LC_ALL=pt_BR.UTF-8;LANG=pt_BR.UTF-8" LABELS desktop TIMEOUT ${replies_pt_br_timeout})

murenta_test(NAME web_process_watch_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_process_watch_test.cpp
             LIBS murenta_shell_gtk)
