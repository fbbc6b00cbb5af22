#pragma once
// Installing what a run fetched, and the two toolbar commands that go with it:
//
//   TmpLimp     LTMP: delete the leftover temporary files ("Temp." & file) of the working folder
//   Fix_Apl     APFX: install the packages that the run's list names into the fix folder, whole or
//               not at all, then start KV_Morvik.exe from there
//   Zip_Dsmp    install one package (see fix_plan.h for what is checked before anything is written)
//   Prg_Eje     start a program, detached, without waiting for it
//   Kavrin_Eje  "Aplicar Kavrin": start Kavrin.exe from the program folder
//   Fix_Resp    "Respaldar Fix": copy the fix folder's files into a dated folder beside it
//
// Folders are passed as the run holds them (DirVrs, DirFix: with their closing separator).
// None of these hands on to the next command of the script: the run driver does that.

#include "error.h"

#include <QSet>
#include <QString>
#include <QStringList>

namespace tarvex {

// What the install sees of the program that runs it.
class InstallHost {
public:
    virtual ~InstallHost() = default;
    // A line of the run's log (log box and, when GrdLog is on, the daily file).
    virtual void Log_Msg(const QString& text) = 0;
    // A message box (style 16 critical, 64 information) interactively; in an unattended run the
    // text is logged instead, so that nothing waits for a person.
    virtual void message(const QString& text, int style, const QString& title) = 0;
    // Lets the window process its pending events during a long unpack or copy.
    virtual void processEvents() {}
    // True once the run has been told to end (a termination signal, "Salir"): APFX stops at its
    // next step instead of going on with the packages and the start of KV_Morvik.exe.
    virtual bool stopRequested() const { return false; }
    // Whether APFX may install this package of the working folder (full path, file name). A host
    // that says no logs why; then nothing is installed.
    virtual bool mayUnpack(const QString& path, const QString& name)
    {
        (void)path;
        (void)name;
        return true;
    }
};

// Thrown by Zip_Dsmp and Fix_Apl when the host asks them to stop. Nothing of the packages is
// installed (the fix folder is as it was) and KV_Morvik.exe is not started. Deliberately not a
// std::exception: no failure handler takes it for a failure.
struct InstallStopped {};

// Whether the file is marked read-only (its owner may not write it). The run's deletes refuse
// such a file, as the platform's plain delete does, whoever runs them.
bool isReadOnlyFile(const QString& path);

// LTMP. Logs "TmpLimp" and deletes every file directly in DirVrs whose name begins with "TEMP."
// in any case. Throws kv::AppError when the folder cannot be read or a file cannot be deleted, a
// read-only one included (the run stops with "Error: ").
// With dryRun it deletes nothing and logs "Se borraría " & name for each such file. Returns the
// names of the files deleted (or, in a dry run, that would be). The names in `keep` (downloads
// this run kept to resume, with their records) stay.
QStringList TmpLimp(const QString& DirVrs, InstallHost& host, bool dryRun = false, const QSet<QString>& keep = {});

// A package that this run's component list names: for each component, the package of the
// version the list gives (the highest, when a component is listed twice).
struct ListedPackage {
    QString file;           // N.V.ZIP, as the list names it (found in the working folder in any case)
    bool required = false;  // the component is older here: the run fetches it, and without it
                            // nothing is installed (the suite's components go together)
    bool pending = false;   // dry run: the run would fetch it first, so its contents are not known
};

// What APFX did, for the exit status of an unattended run.
struct FixAplResult {
    QStringList unpacked;  // packages installed (or, in a dry run, that would be), in order
    QStringList failed;    // what stopped the install: a package, or a missing one
    QString reason;        // why, in one line (the package to blame first), when the install knows
    QStringList skipped;   // packages of the working folder that the list does not name
    bool applied = false;  // the install was committed whole (true too when there was nothing)
    bool programStarted = false;  // KV_Morvik.exe was started (dry run: would be)
    bool ok() const { return failed.isEmpty() && applied && programStarted; }
};

// The order in which APFX takes the packages of a folder: by name, with runs of digits
// compared as numbers (PROG.EXE.9.ZIP before PROG.EXE.13.ZIP).
bool packageOrderLess(const QString& a, const QString& b);

// APFX. The packages of DirVrs (extension "ZIP" in any case) that `listed` names, and that the
// host lets through (mayUnpack), are installed into DirFix as one transaction (transaction.h):
// "Desempaquetar " & package for each, then, once all of them are in place, one line per package
// with the files it replaced and added, and "Actualización aplicada completa". A package that
// does not unpack ("Error desempaquetando " & name), one the host refuses, a required package
// that is missing, or too little space stops the install before the fix folder is touched:
// nothing of any package is installed ("Actualización no aplicada"), and KV_Morvik.exe is not
// started. Other packages of the folder are left as they are (for LIMP), one line each. After a
// committed install (or when there was nothing to install) DirFix & "KV_Morvik.exe" is started.
// An install left in DirFix by a killed program is undone (or finished) first.
//
// With dryRun nothing is written anywhere: the packages are planned, and the lines say what
// would be replaced and added, whether the space suffices and whether KV_Morvik.exe would be
// started; `deletedBefore` names the files of DirVrs that the run would have deleted by then
// (older packages, temporary files), which are then not taken into account.
//
// Throws kv::AppError only when DirVrs cannot be read, and InstallStopped when the host asks it
// to stop (the fix folder is then as it was).
FixAplResult Fix_Apl(const QString& DirVrs, const QString& DirFix, const QList<ListedPackage>& listed, InstallHost& host,
                     bool dryRun = false, const QStringList& deletedBefore = {});

// Installs one package into DirFix (created, one level, when missing) as a transaction of its
// own. Logs "Desempaquetar " & P; on failure logs the reason alone and returns false, leaving
// DirFix as it was. DirVrs, the working folder, is created (one level) when it does not exist.
// Between the files it lets the host process its events, and throws InstallStopped (DirFix as
// it was) when the host asks it to stop.
bool Zip_Dsmp(const QString& P, const QString& DirVrs, const QString& DirFix, InstallHost& host);

// Starts the program with no arguments, in its own folder, detached: it gets a session of its
// own and keeps running after this program ends. Never through a shell. Returns whether it
// started; a failure is logged ("Error ejecutando " & P & " :" & reason).
bool Prg_Eje(const QString& P, InstallHost& host);

// "Aplicar Kavrin". Starts programFolder & "/Kavrin.exe" when it exists; otherwise the message
// box "No encuentro el archivo Kavrin.exe". Returns whether it started.
bool Kavrin_Eje(const QString& programFolder, InstallHost& host);

// "Respaldar Fix". Reads DirFix afresh from section CFG of ArchIni (default: the program folder)
// and copies the files directly in it into the folder "Fix" & yyyyMMdd (today, from kv::clock())
// beside it, each under a temporary name renamed into place. Logs "Respaldando en " & D & "..."
// and "Respaldo Listo"; a failure is one log entry "Error Respaldando " CR LF & reason. Returns
// whether the backup was made.
bool Fix_Resp(const QString& ArchIni, const QString& programFolder, InstallHost& host);

}  // namespace tarvex
