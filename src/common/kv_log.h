#pragma once
// The log file: one line appended per call; the file is opened and closed within the call.
// Lines end with CR LF; text is written in UTF-8.

#include <QString>

namespace kv {

// Backup program: appends to the given file; an empty name means the dated file of the program
// folder ("<prefix>yyyymmdd.log"). With the time stamp the line reads
// "yyyy/mm/dd hh:mm:ss:" followed by the message.
// Throws AppError when the file cannot be opened or written; nothing is written then.
void WriteLog(const QString& message, const QString& logFile, const QString& prefix, bool addTime);

// Updater: appends to the day's file "<program folder>/<prefix>yyyymmdd.log". With the time
// stamp the line starts with the date and time in the system's general date form and ":".
// Throws AppError like the other variant.
void WriteLog(const QString& message, const QString& prefix, bool addTime);

// The dated file name for a moment: program folder, "/", prefix, yyyymmdd, ".log".
QString datedLogName(const QString& prefix);

}  // namespace kv
