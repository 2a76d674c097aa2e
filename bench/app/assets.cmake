# assets_bench: lookup and decode time of the embedded page files.
if(benchmark_FOUND AND TARGET murenta_assets)
  add_executable(assets_bench ${CMAKE_CURRENT_LIST_DIR}/assets_bench.cpp)
  murenta_warnings(assets_bench)
  target_link_libraries(assets_bench PRIVATE murenta_assets benchmark::benchmark)
endif()
