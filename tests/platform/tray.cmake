# The tray: its application logic on the null host, the embedded icons, and
# the freedesktop back end on a real session bus (started by scripts/test; the
# tests start a private one where none is given).
pkg_check_modules(MURENTA_TRAY_TEST_DEPS REQUIRED IMPORTED_TARGET gio-2.0 gdk-pixbuf-2.0)

murenta_test(NAME tray_logic_tests
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_logic_test.cpp
             LIBS murenta_app_tray murenta_tray_null murenta_icons)

murenta_test(NAME icons_tests
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/icons_test.cpp
             LIBS murenta_icons PkgConfig::MURENTA_TRAY_TEST_DEPS)
if(TARGET icons_tests)
  target_compile_definitions(icons_tests PRIVATE MURENTA_ICONS_DIR="${CMAKE_SOURCE_DIR}/icons")
endif()

if(MURENTA_BUILD_TESTS)
  add_executable(tray_quit_probe ${CMAKE_CURRENT_LIST_DIR}/tray_quit_probe.cpp)
  murenta_warnings(tray_quit_probe)
  target_link_libraries(tray_quit_probe PRIVATE murenta_app_tray murenta_tray_sni murenta_icons murenta_test_support
                        PkgConfig::MURENTA_TRAY_TEST_DEPS)
endif()

murenta_test(NAME sni_tray_tests
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/sni_tray_test.cpp
             LIBS murenta_app_tray murenta_tray_sni murenta_icons PkgConfig::MURENTA_TRAY_TEST_DEPS
             LABELS desktop TIMEOUT 300)
if(TARGET sni_tray_tests)
  add_dependencies(sni_tray_tests tray_quit_probe)
  target_compile_definitions(sni_tray_tests PRIVATE MURENTA_TRAY_QUIT_PROBE="$<TARGET_FILE:tray_quit_probe>")
endif()
