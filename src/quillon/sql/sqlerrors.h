#pragma once
// What the common errors of the SQL Server client library (db-lib) and of the server mean to the
// administrator who reads them: a Spanish text, by error number, that says what to check. The
// error keeps its number and its own text, which are reported after the explanation
// (kv::AppError::text), in the window's boxes and in the log alike.

#include "error.h"

#include <QString>

namespace quillon {

// What the failed call was about, for the explanation to name it.
struct SqlErrorContext {
    QString server;    // the server as the user wrote it ("" for the local default server)
    QString database;  // the database of the call, when it had one
    QString file;      // the backup file, when the call wrote one
};

// The explanation of an error of that number and description; empty for a number the table
// does not know (the error is then reported as it came).
QString sqlErrorExplanation(qint64 number, const QString& description, const SqlErrorContext& context);

// The error with its explanation, unless it has one already or the table does not know it.
kv::AppError explained(kv::AppError error, const SqlErrorContext& context);

}  // namespace quillon
