#pragma once
// The packages of one run go into the fix folder whole or not at all.
//
//   1. plan()     every package is checked (names, links, its directory) over what the ones
//                 before it leave; nothing is written;
//   2. checkSpace() the sizes the packages declare must fit the free space of the fix folder's
//                 file system, less a reserve;
//   3. stage()    every file is read (CRC checked) and written into a staging folder inside the
//                 fix folder (kInstallFolder/nuevos), so on the same file system; a failure here
//                 leaves the fix folder as it was;
//   4. commit()   the journal is written and flushed; the folders are created; each file that is
//                 replaced is kept aside (kInstallFolder/apartados, a hard link, so the old file
//                 never leaves its place before the new one takes it) and the staged file is
//                 renamed over it. A failure puts back what was kept aside and removes what was
//                 added, so the fix folder is as it was. Then the journal says "committed" and
//                 what was kept aside is deleted.
//
// A process killed on the way leaves the journal; recoverInstall(), called at every start of
// the program and before every install, undoes the install (or finishes it, when the journal
// says it was committed). Every step that deletes goes by the journal and by descriptors opened
// without following links: nothing is removed that the program did not record as its own.
//
// An install holds an exclusive lock (flock) on the fix folder itself from its start to its end,
// and so does a recovery: two programs never install into, or recover, one fix folder at once.

#include "fix_plan.h"
#include "unpack.h"

#include <QList>
#include <QString>

#include <memory>

namespace tarvex {

// Room left free on the fix folder's file system besides what the install writes.
inline constexpr qint64 kInstallReserve = 16 * 1024 * 1024;

class FixTransaction {
public:
    // An install into DirFix (which must be a folder, or be missing in a folder that exists).
    // Throws kv::AppError otherwise.
    explicit FixTransaction(const QString& DirFix);
    // Whatever was staged and not committed is removed: the fix folder is as it was.
    ~FixTransaction();
    FixTransaction(const FixTransaction&) = delete;
    FixTransaction& operator=(const FixTransaction&) = delete;

    // Plans one more package; throws kv::AppError naming the package and the reason.
    const install::PackagePlan& plan(const QString& package);
    const QList<install::PackagePlan>& packages() const { return plan_.packages(); }
    // The fix folder as the install names it.
    QString folder() const { return plan_.rootPath(); }

    // Throws kv::AppError, with the sizes, when what the planned packages declare does not fit
    // the free space (and free file entries) of the fix folder's file system, less the reserve.
    void checkSpace() const;
    // Writes every planned package into the staging folder, calling `tick` between files (a tick
    // that throws abandons the install). Throws kv::AppError when a file cannot be read (damaged
    // package) or written (no space, ...). The fix folder is then as it was.
    void stage(const UnpackTick& tick = {});
    // The package that stage() was writing when it stopped.
    QString stagedPackage() const;
    // Moves everything staged into place. Throws kv::AppError when that fails, after putting
    // everything back (the description says whether that worked).
    void commit();

private:
    struct Impl;
    install::FixPlan plan_;
    std::unique_ptr<Impl> d_;
};

// What a start of the program found of an install that did not end.
struct InstallRecovery {
    enum What {
        Nothing,     // no install left in the fix folder
        RolledBack,  // it was moving files in: everything was put back as before it
        Finished,    // it had been committed: what it kept aside was deleted
        Discarded,   // it had only staged files: they were deleted (the fix folder was untouched)
        Busy,        // another process is installing into the fix folder now: left alone
        Failed       // it could not be undone or finished (the line says why); left as it is
    };
    What what = Nothing;
    QString line;  // the line for the log (empty for Nothing)
};

enum class RecoveryMode {
    Act,     // undo or finish it
    Inspect  // the same checks, nothing changed: for the dry run, whose line says what the next run will do
};

// Looks for an install left in DirFix and undoes or finishes it as its journal says. Every check
// comes before the first change: a journal or a folder that is not wholly the program's own, or
// a move that cannot be put back, leaves everything as it is (Failed).
InstallRecovery recoverInstall(const QString& DirFix, RecoveryMode mode = RecoveryMode::Act);

}  // namespace tarvex
