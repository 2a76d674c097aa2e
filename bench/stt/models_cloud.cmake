# stt_models_cloud_bench: download throughput and flat memory, request building.
if(TARGET murenta_stt AND TARGET murenta_http_curl AND TARGET murenta_loopback_servers)
  add_executable(stt_models_cloud_bench ${CMAKE_CURRENT_LIST_DIR}/models_cloud_bench.cpp)
  murenta_warnings(stt_models_cloud_bench)
  target_link_libraries(stt_models_cloud_bench PRIVATE murenta_stt murenta_http_curl murenta_loopback_servers
                        murenta_test_support)
endif()

# stt_capped_answer_memory_bench: the memory kept after answers that never end.
if(TARGET murenta_stt AND TARGET murenta_http_curl AND TARGET murenta_loopback_servers)
  add_executable(stt_capped_answer_memory_bench ${CMAKE_CURRENT_LIST_DIR}/capped_answer_memory_bench.cpp)
  murenta_warnings(stt_capped_answer_memory_bench)
  target_link_libraries(stt_capped_answer_memory_bench PRIVATE murenta_stt murenta_http_curl murenta_loopback_servers
                        murenta_test_support)
endif()
