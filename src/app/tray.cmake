# The tray's application logic: its entries and what their events do. Depends
# only on the tray seam, so it links without the rest of the application.
add_library(murenta_app_tray STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tray.h
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp)
murenta_warnings(murenta_app_tray)
target_include_directories(murenta_app_tray PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(murenta_app_tray PUBLIC murenta_core murenta_platform)
