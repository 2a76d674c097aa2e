# The local engine against the real whisper.cpp, with scripted model files
# that the tests write at run time; and its pure pieces.
murenta_test(NAME stt_engine_tests
  SOURCES engine_test.cpp
  LIBS murenta_stt murenta_scripted_model
  LABELS stt
  TIMEOUT 300)
murenta_test(NAME stt_engine_pure_tests
  SOURCES text_cleanup_test.cpp model_file_check_test.cpp
  LIBS murenta_stt murenta_scripted_model
  LABELS stt)
