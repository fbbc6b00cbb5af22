# The program: start-up, the window, its settings and connection, and the backup run.
add_library(quillon_app STATIC
  ajustes.cpp ajustes.h
  backup_run.cpp backup_run.h
  frmQuillon.cpp frmQuillon.h
  frmQuillon_cfg.cpp
  frmQuillon_cnx.cpp
  historial.cpp historial.h
  mMain.cpp mMain.h
  metricas.cpp metricas.h
  purga.cpp purga.h
  verificacion.cpp verificacion.h
)
target_include_directories(quillon_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quillon_app PUBLIC kvgui quillon_sql quillon_files Qt6::Widgets Qt6::Network)

add_executable(quillon main.cpp)
target_link_libraries(quillon PRIVATE quillon_app)

add_executable(quillon-cifrar quillon_cifrar.cpp)
target_link_libraries(quillon-cifrar PRIVATE quillon_app)
