#pragma once
// What a set of update packages would do to the fix folder, worked out before anything is
// written.
//
// A package comes from the update server, so nothing in it is trusted: every entry name is
// checked (no absolute name, no "..", no name of the program's own files, nothing that lands
// outside the fix folder through a symbolic link of a package or one already in the folder),
// and the packages are planned one after the other over what the earlier ones leave, so that a
// link of one package cannot lead an entry of the next one astray either. Planning reads only
// the archives' directories (and the targets of link entries); the files themselves are read,
// with their CRC checks, when they are staged (transaction.h).

#include "unpack.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <sys/types.h>

struct zip;

namespace tarvex::install {

// An absolute path held as its components ("/a/b" is {"a", "b"}; the root is empty).
using Comps = QStringList;
QString pathOf(const Comps& c);
Comps compsOf(const QString& path);

enum class Kind { Dir, File, Link };

// One thing a package puts in the fix folder, in the archive's order.
struct Op {
    Kind kind = Kind::File;
    quint64 index = 0;   // the entry's index in the archive
    QString entry;       // the name as the archive gives it, for messages
    Comps path;          // where it goes, links on the way resolved (absolute)
    QString linkTarget;  // Link: the target as stored
    Comps linkParent;    // Link: the folder the target is relative to
    bool unixMode = false;
    mode_t mode = 0;
    bool hasTime = false;
    time_t mtime = 0;
    qint64 size = 0;        // File: the size the archive declares
    bool replaces = false;  // File, Link: something is at `path` before this package
};

// One planned package.
struct PackagePlan {
    QString path;               // the package file
    std::shared_ptr<::zip> archive;  // open until it has been staged
    QList<Op> ops;
    QStringList replaced;       // files and links it replaces, relative to the fix folder
    QStringList added;          // files and links it adds, relative to the fix folder
};

class FixPlan {
public:
    // Plans for the fix folder `destination`: it must be a folder, or not exist yet in a folder
    // that does (it is then created when the install starts). Throws kv::AppError otherwise.
    explicit FixPlan(const QString& destination);
    ~FixPlan();
    FixPlan(const FixPlan&) = delete;
    FixPlan& operator=(const FixPlan&) = delete;

    // The fix folder, its real path (links resolved).
    const Comps& root() const { return root_; }
    QString rootPath() const { return pathOf(root_); }
    bool rootExists() const { return rootExists_; }
    // A place inside the fix folder, relative to it.
    QString relative(const Comps& c) const { return c.mid(root_.size()).join(QLatin1Char('/')); }

    // Plans one more package over what the earlier ones leave. Throws kv::AppError, naming the
    // package and the reason, when it cannot be opened or one of its entries is refused; the
    // plan is then as it was before the call.
    const PackagePlan& add(const QString& package);
    const QList<PackagePlan>& packages() const { return packages_; }

private:
    struct Planned {
        Kind kind;
        QString target;
    };
    enum class At { Missing, Dir, File, Link };

    bool inside(const Comps& c, bool rootItself) const;
    At at(const Comps& c) const;
    Comps resolve(const Comps& start, const QStringList& comps, bool followLast) const;
    Comps resolveLink(const Comps& parent, const QString& target) const;
    QString linkTarget(const Comps& c) const;
    void addFolders(const Comps& c);
    // Refuses a place that the program's own files in the fix folder hold.
    void checkNotOwn(const Comps& c) const;

    Comps root_;
    bool rootExists_ = false;
    QHash<QString, Planned> planned_;
    QList<PackagePlan> packages_;
};

}  // namespace tarvex::install
