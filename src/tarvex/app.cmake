# The program in two parts. tarvex_core is the work below the window, on Qt Core and Network only
# (kvcore): the settings, the run driver, the component list, the downloads, the clean-ups, the
# install hand-off, the metrics, the series of signed lists, the names, and the unattended run. A
# window include there does not build. tarvex_app adds the window and its configuration dialog
# (kvgui); the executable is the start-up.
add_library(tarvex_core STATIC
  complist.cpp complist.h
  metrics.cpp metrics.h
  names.cpp names.h
  program_state.cpp program_state.h
  run_view.h
  script.cpp script.h
  series.cpp series.h
  settings.cpp settings.h
  source_reader.cpp source_reader.h
  transport_hook.cpp transport_hook.h
  unattended.cpp unattended.h
  update_run.cpp update_run.h
  worklock.cpp worklock.h
)
target_include_directories(tarvex_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# The package install (LTMP, APFX, "Respaldar Fix", "Aplicar Kavrin"), the signatures and the
# network transports.
target_link_libraries(tarvex_core PUBLIC kvcore tarvex_sign tarvex_install tarvex_transports Qt6::Core Qt6::Network)

add_library(tarvex_app STATIC
  KV_DlgCfg.cpp KV_DlgCfg.h
  KV_Tarvex.cpp KV_Tarvex.h
  twips.h
)
target_include_directories(tarvex_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarvex_app PUBLIC tarvex_core kvgui Qt6::Widgets)

add_executable(tarvex main.cpp)
target_link_libraries(tarvex PRIVATE tarvex_app)
