#pragma once
// The compression step of the backup run: the backup file becomes a zip archive beside it
// (Exe_ZipDB, through cZip) or is handed to an external archiver (Exe_RARDB, through
// Shell_Esp, which starts a program and waits for it while the window keeps repainting).

#include "sinks.h"

#include <QString>
#include <QStringList>

namespace quillon {

struct CompressContext {
    bool prfSvr = false;            // chkPrfSvr: server name in front of the zip archive's name
    QString server;                 // vcpSvr
    QString winRarPath;             // txtWinRARPth: the archiver program
    QString winRarParams;           // txtWinRARPmt: its parameters before the two names
    QString winRarTest = QStringLiteral("t");  // txtWinRARPrb: its test command before the archive
    kv::StatusSink* status = nullptr;     // "Comprimiendo: " lines and repainting
    kv::MessageSink* messages = nullptr;  // Msg_Dsp
    qint32 rarTimeoutMs = 2000000000;
    int zipThreads = 0;             // deflate threads: 0 every processor, else at most that many
    int zipLevel = 0;               // 1 fastest ... 9 smallest; 0 the default level
};

// The zip archive's name for a backup file: the backup file and ".zip", with the server name
// and "." in front of the file name when prfSvr is set and the server name is not blank.
QString Zip_Name(const QString& backupFile, const CompressContext& ctx);

// Compresses the backup file into its zip archive (one entry: the file's name without
// folder, deflated, Zip64 when needed). The archive is written under a temporary name, flushed
// to disk, proven to hold exactly the backup file, and only then put in place. On success ok stays
// true; on any failure the backup file is untouched, no partial archive is left, ok becomes
// false and "Exe_ZipDB: " with the reason, the backup file and the archive goes to Msg_Dsp.
void Exe_ZipDB(const QString& backupFile, QString& archive, bool& ok, const CompressContext& ctx);

// Hands the backup file to the external archiver: the program WinRARPth, the words of
// WinRARPmt, the archive (the backup file and ".rar") and the backup file, as an argument
// vector (no shell). ok becomes false when the program cannot be started or watched, times
// out, ends with an exit code other than 0, or leaves no archive behind. An archiver that
// splits its archive (WinRAR's -v) writes volumes (Arch_Vol); *volumes gets every one it
// wrote in this call, in volume order, and archive the first.
// Then the archive is proven before anything relies on it: every volume is a file that is not
// empty, and the archiver's own test (the program, the words of winRarTest, the first volume)
// ends with exit code 0. An archive that fails is removed (each volume named in the status) and
// ok becomes false; the backup file is never touched.
void Exe_RARDB(const QString& backupFile, QString& archive, bool& ok, const CompressContext& ctx,
               QStringList* volumes = nullptr);

// The words of a parameter text: blanks separate them, double quotes group (and are removed).
QStringList Prm_Split(const QString& params);

// Starts argv[0] with the other elements as its arguments (never through a shell) and waits
// for it to end, letting the window process its events every 100 ms. Returns false when it
// cannot be started (message: the reason), cannot be watched, or has not ended after
// timeoutMs (message "The process has timed out."; the program is then stopped). The exit
// code of a program that ended goes to *exitCode (-1 when it crashed). The window style is
// for systems with windows of their own; a POSIX program has none.
bool Shell_Esp(const QStringList& argv, int windowStyle, QString& message, qint32 timeoutMs, int* exitCode = nullptr);

}  // namespace quillon
