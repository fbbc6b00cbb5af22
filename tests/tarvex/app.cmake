# Tests of the program itself: settings, window, dialog, run driver, and the program as a process.
# Runs that install packages build them with the install tests' zip maker.
kv_add_test(tarvex_app_tests
  SOURCES app/settings_test.cpp app/window_test.cpp app/run_test.cpp app/tarvex_fixture.cpp app/tarvex_fixture.h
          install/install_fixture.cpp install/install_fixture.h
  LIBS tarvex_app PkgConfig::LIBZIP
  TIMEOUT 180)
target_include_directories(tarvex_app_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/install)
kv_add_test(tarvex_process_tests
  SOURCES app/process_test.cpp app/ftp_process_test.cpp app/install_process_test.cpp app/server_process_test.cpp
          app/limits_process_test.cpp app/state_files_test.cpp
          app/tarvex_fixture.cpp
          app/tarvex_fixture.h
          install/install_fixture.cpp install/install_fixture.h
  LIBS tarvex_app PkgConfig::LIBZIP
  TIMEOUT 300)
target_include_directories(tarvex_process_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/install)
add_dependencies(tarvex_process_tests tarvex tarvex-firmar)
