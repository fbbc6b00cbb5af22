#pragma once
// mArchFunc: the path functions the backup run builds its names with, and the file
// operations it hands its results to (delete, copy, move, purge by age, final command).
// Paths use the platform's separator ("/" on POSIX, "\" on Windows).

#include "error.h"
#include "sinks.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

class QWidget;

namespace quillon {

// The separator between folders on this platform.
QChar Pth_Sep();

// The folder with a closing separator added when its last character is not one; an empty
// text becomes the separator alone.
QString Pth_Bsl(const QString& folder);
// The text up to and including the last separator; with dropSeparator set (and that separator
// not the first character) without it. A path without separator comes back unchanged.
QString Pth_Dir(const QString& path, bool dropSeparator = false);
// Splits at the last separator: folder = the text before it, file = the text after it, both
// trimmed. Without separator the file is the whole path and the folder is left as it was.
void Pth_Div(const QString& path, QString& folder, QString& file);
// The text after the last separator (the whole path when there is none).
QString Arch_Nom(const QString& path);
// The text after the last "." of the trimmed name, in upper case; empty without ".".
QString Arch_Ext(const QString& fileName);
// The path with prefix and separator put in front of its file name; unchanged when the
// prefix is empty or blank.
QString Arch_Prf(const QString& path, const QString& prefix, const QString& separator);
// The system's temporary folder, with its closing separator.
QString Tmp_Pth();

// The backup folder of a job that never chose one: a folder of the program's own in the
// temporary folder, private to the user (on POSIX the temporary folder is shared by every
// user and program, and the purge deletes old files there). With its closing separator; not
// created here (Bak_PthPrv creates it).
QString Bak_PthDef();
// Makes sure the folder exists and is private to the user: created with access for the owner
// only when missing; an existing one must be a real folder (not a link) owned by the user, and
// loses any access of others. Throws kv::AppError when it cannot be made so.
void Bak_PthPrv(const QString& folder);

// Why a name given by the server (a database) cannot be part of a file name: it holds a
// folder separator ("/" or "\") or a control character, or it is "." or "..". Empty when
// the name can be used.
QString Nom_Arch(const QString& name);
// The name as it can be shown on one line of a log: control characters written as "\xNN".
QString Nom_Vis(const QString& name);

// Deletes the file when a file of that name exists. Throws kv::AppError when it cannot.
void Arch_Brr(const QString& file);

// Copy and move of one file to a destination file name. An existing destination is replaced,
// missing folders are created. The destination is written under a temporary name beside it
// and renamed into place when complete, so it is never seen half-written; a move removes its
// source only once the destination is complete and on disk (on the same file system it is a
// rename). A long transfer shows its progress through status->progress (no log lines).
// A failure is reported through messages->Msg_Dsp (style 16) and gives false; the source is
// never harmed. With expectedSha256 every file written is read back from the disk and must
// have that hash before it is put in place (see fileio::copyFile); a rename moves nothing to
// read back.
bool Arch_Cop(const QString& source, const QString& destination, kv::StatusSink* status,
              kv::MessageSink* messages, const QString& expectedSha256 = {});
bool Arch_Mov(const QString& source, const QString& destination, kv::StatusSink* status,
              kv::MessageSink* messages, const QString& expectedSha256 = {});

// The same for files that belong together (the volumes of one archive): every source goes to
// the destination at the same position, all or nothing. The files are written under temporary
// names beside their destinations and put in place only when every one is complete, so a
// failure leaves the previous set at the destinations as it was. Then the volumes of
// `staleBase` (Arch_Vol) that the new set does not have, left by an earlier and longer set,
// are removed. A move removes its sources only at the end (a rename on the same file system).
// expectedSha256: the hash of each source, at the same position (or empty).
bool Arch_Cop(const QStringList& sources, const QStringList& destinations, const QString& staleBase,
              kv::StatusSink* status, kv::MessageSink* messages, const QStringList& expectedSha256 = {});
bool Arch_Mov(const QStringList& sources, const QStringList& destinations, const QString& staleBase,
              kv::StatusSink* status, kv::MessageSink* messages, const QStringList& expectedSha256 = {});

// The volumes of an archive that an external archiver split, for the archive's base (its path
// without ".rar"), in volume order: "<base>.rar", "<base>.r00" ... "<base>.r99", "<base>.s00" ...
// (the old naming), then "<base>.part1.rar", "<base>.part2.rar" ... (the new naming); the
// extensions in any case. Only files directly in the folder of the base.
QStringList Arch_Vol(const QString& base);

// Deletes the files directly in the folder whose extension (Arch_Ext) equals the given one
// (trimmed, case ignored; empty selects names without ".") and whose last modification is
// strictly earlier than the limit; read-only files too. Only regular files go, and symbolic
// links, which are removed as links (their own time counts, their target is never touched);
// FIFOs, sockets, device nodes and folders stay. Throws kv::AppError for a folder that does
// not exist or a file that cannot be deleted.
void Arch_BrrAnt(const QString& folder, const QString& extension, const QDateTime& limit);

// The job's final command: the text names one program or document, never parsed by a shell.
// An executable file is started detached, in its own folder (Pth_Dir of the command); a
// bare name without folder is looked for in the program folder and then on the PATH, and
// runs in the program folder. Any other existing file is opened with the desktop's default
// application when openDocuments is set (nobody would see it in an unattended run). Does not
// wait for what it started. Returns false, with the reason in *why, when nothing could be
// started: no such file, a file that cannot be executed, a program that cannot start. A program
// gets the variables of `environment` on top of the program's own.
bool Exe_Cmd(const QString& command, QWidget* owner, bool openDocuments = true, QString* why = nullptr,
             const QList<QPair<QString, QString>>& environment = {});

}  // namespace quillon
