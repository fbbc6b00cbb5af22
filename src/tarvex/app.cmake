# The program: start-up, the window and its configuration dialog, settings, the run driver, the
# component list and the download bookkeeping.
add_library(tarvex_app STATIC
  complist.cpp complist.h
  KV_DlgCfg.cpp KV_DlgCfg.h
  KV_Tarvex.cpp KV_Tarvex.h
  mMain.cpp mMain.h
  names.cpp names.h
  script.cpp script.h
  settings.cpp settings.h
  transport_hook.cpp transport_hook.h
  twips.h
  update_run.cpp update_run.h
  worklock.cpp worklock.h
)
target_include_directories(tarvex_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarvex_app PUBLIC kvcommon tarvex_sign Qt6::Widgets Qt6::Network)
# The package install (LTMP, APFX, "Respaldar Fix", "Aplicar Kavrin") and the network transports.
if(TARGET tarvex_install)
  target_link_libraries(tarvex_app PUBLIC tarvex_install)
  target_compile_definitions(tarvex_app PUBLIC TARVEX_HAVE_INSTALL=1)
endif()
if(TARGET tarvex_transports)
  target_link_libraries(tarvex_app PUBLIC tarvex_transports)
  target_compile_definitions(tarvex_app PRIVATE TARVEX_HAVE_TRANSPORTS=1)
endif()

add_executable(tarvex main.cpp)
target_link_libraries(tarvex PRIVATE tarvex_app)
