# Tests of the program itself: command line, the window on real widgets, and the program run as
# a process against the TDS peer.
kv_add_test(app_tests
  SOURCES app/cmdline_test.cpp app/hiloszip_test.cpp app/historial_test.cpp app/purga_test.cpp app/drill_test.cpp app/window_test.cpp app/run_window_test.cpp app/window_fixture.cpp app/window_fixture.h
  LIBS quillon_app
  TIMEOUT 180)
kv_add_test(app_process_tests
  SOURCES app/process_test.cpp app/batch_run_test.cpp app/unattended_test.cpp app/proof_process_test.cpp app/purge_process_test.cpp
          app/nivelzip_run_test.cpp app/historial_process_test.cpp
          app/process_fixture.cpp app/process_fixture.h
  LIBS quillon_app
  TIMEOUT 300)
add_dependencies(app_process_tests quillon quillon-cifrar)
