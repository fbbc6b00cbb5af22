#pragma once
// Installing what a run fetched, and the two toolbar commands that go with it:
//
//   TmpLimp     LTMP: delete the leftover temporary files ("Temp." & file) of the working folder
//   Fix_Apl     APFX: unpack every package of the working folder into the fix folder, then start
//               KV_Morvik.exe from there
//   Zip_Dsmp    unpack one package (see unpack.h for what is checked before anything is written)
//   Prg_Eje     start a program, detached, without waiting for it
//   Kavrin_Eje  "Aplicar Kavrin": start Kavrin.exe from the program folder
//   Fix_Resp    "Respaldar Fix": copy the fix folder's files into a dated folder beside it
//
// Folders are passed as the run holds them (DirVrs, DirFix: with their closing separator).
// None of these hands on to the next command of the script: the run driver does that.

#include "error.h"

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
    // Whether APFX may unpack this package of the working folder (full path, file name). A host
    // that says no logs why; the package is left as it is and the next one is taken.
    virtual bool mayUnpack(const QString& path, const QString& name)
    {
        (void)path;
        (void)name;
        return true;
    }
};

// Thrown by Zip_Dsmp and Fix_Apl when the host asks them to stop. The package being unpacked is
// left out whole (the fix folder holds none of it), no further package is unpacked and
// KV_Morvik.exe is not started. Deliberately not a std::exception: no failure handler takes it
// for a failure.
struct InstallStopped {};

// LTMP. Logs "TmpLimp" and deletes every file directly in DirVrs whose name begins with "TEMP."
// in any case. Throws kv::AppError when the folder cannot be read or a file cannot be deleted
// (the run stops with "Error: ").
void TmpLimp(const QString& DirVrs, InstallHost& host);

// What APFX did, for the exit status of an unattended run.
struct FixAplResult {
    QStringList unpacked;  // package names, in the order they were unpacked
    QStringList failed;    // packages that did not unpack ("Error desempaquetando ")
    QStringList skipped;   // packages the host did not let through (mayUnpack)
    bool programStarted = false;
    bool ok() const { return failed.isEmpty() && programStarted; }
};

// The order in which APFX unpacks the packages of a folder: by name, with runs of digits
// compared as numbers, so that PROG.EXE.9.ZIP comes before PROG.EXE.13.ZIP and the later
// version's files win.
bool packageOrderLess(const QString& a, const QString& b);

// APFX. Every file directly in DirVrs whose extension is "ZIP" in any case that the host lets
// through (mayUnpack) goes through Zip_Dsmp (a failure logs "Error desempaquetando " & name, and the others are still unpacked); then
// DirFix & "KV_Morvik.exe" is started. Throws kv::AppError only when DirVrs cannot be read, and
// InstallStopped when the host asks it to stop.
FixAplResult Fix_Apl(const QString& DirVrs, const QString& DirFix, InstallHost& host);

// Unpacks one package into DirFix (created, one level, when missing). Logs "Desempaquetar " & P;
// on failure logs the reason alone and returns false, leaving DirFix as it was. DirVrs, the
// working folder, is created (one level) when it does not exist. Between the files it lets the
// host process its events, and throws InstallStopped (DirFix as it was) when the host asks it
// to stop.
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
