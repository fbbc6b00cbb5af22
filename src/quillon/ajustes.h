#pragma once
// Program-level settings of quillon. They live in their own file beside the INI file of the
// configurations (<program folder>/<executable>.Ajustes.INI, section "Ajustes"), so that no
// configuration name a user may choose can ever take their section.
//
//   ClaveProg         key of the passwords stored in the configurations
//   ClaveSuite        key of the suite's login values in the registry
//   ServidoresBuscar  hosts asked for SQL Server instances, separated by ","   (localhost)
//   BuscarEnRed       1 to also ask the local network by broadcast             (0)
//   EsperaBusqueda    milliseconds to wait for the answers of the search       (1000)
//   EsperaConexion    seconds to wait for a login                              (15)
//   HilosZip          most threads the zip step deflates on; 0 every processor  (0)
//   NivelZip          the zip step's level, 1 fastest ... 9 smallest             (6)
//   EsperaConsulta    seconds a query (the database list) may wait for the server  (30)
//   EsperaBackup      seconds a backup may go without reporting progress before
//                     it is cancelled on the server                          (7200)
//   EsperaVerif       seconds a verification statement (RESTORE VERIFYONLY, the
//                     restore drill, DBCC CHECKDB) may go without a word from the
//                     server before it is cancelled                         (43200)
//   MetricasProm      folder where an unattended run writes quillon_<Cfg>.prom for
//                     the node exporter's textfile collector                (empty: none)
//
// A key that is missing or empty takes its default; the two keys default to the values
// built into the program, so that every stored password keeps decrypting.

#include "sql/sqlserver.h"

#include <QString>

namespace quillon {

struct Ajustes {
    QString programKey;
    QString suiteKey;
    SqlOptions sql;
    int zipThreads = 0;  // HilosZip
    int verifySilenceSecs = 43200;  // EsperaVerif
    QString metricsFolder;          // MetricasProm
    int zipLevel = 0;               // NivelZip, 1 to 9; 0 the default level
};

// A value that is missing or cannot be used reads as its default (the window opens whatever
// the file holds); ajustesProblem names the first value that cannot be used (key, value, file),
// or is empty, so that an unattended run stops before it backs anything up.
Ajustes readAjustes(const QString& path);
QString ajustesProblem(const QString& path);

// The suite's registry branch and its login values.
inline const QString kSuiteKeyPath = QStringLiteral("Software\\Norvane\\Orbelix Pro\\");

}  // namespace quillon
