# Tests of the program itself: settings, window, dialog, run driver, and the program as a process.
kv_add_test(tarvex_app_tests
  SOURCES app/settings_test.cpp app/window_test.cpp app/run_test.cpp app/tarvex_fixture.cpp app/tarvex_fixture.h
  LIBS tarvex_app
  TIMEOUT 180)
kv_add_test(tarvex_process_tests
  SOURCES app/process_test.cpp app/ftp_process_test.cpp app/tarvex_fixture.cpp app/tarvex_fixture.h
  LIBS tarvex_app
  TIMEOUT 300)
add_dependencies(tarvex_process_tests tarvex)
