# The program: start-up, the window and its configuration dialog, settings, the run driver, the
# component list and the download bookkeeping.
add_library(tarvex_app STATIC
  complist.cpp complist.h
  KV_DlgCfg.cpp KV_DlgCfg.h
  KV_Tarvex.cpp KV_Tarvex.h
  metrics.cpp metrics.h
  mMain.cpp mMain.h
  names.cpp names.h
  script.cpp script.h
  series.cpp series.h
  settings.cpp settings.h
  source_reader.cpp source_reader.h
  transport_hook.cpp transport_hook.h
  twips.h
  update_run.cpp update_run.h
  worklock.cpp worklock.h
)
target_include_directories(tarvex_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The package install (LTMP, APFX, "Respaldar Fix", "Aplicar Kavrin") and the network transports.
target_link_libraries(tarvex_app PUBLIC kvgui tarvex_sign tarvex_install tarvex_transports Qt6::Widgets Qt6::Network)

add_executable(tarvex main.cpp)
target_link_libraries(tarvex PRIVATE tarvex_app)
