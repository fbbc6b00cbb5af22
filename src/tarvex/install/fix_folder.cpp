/*
 * Decides whether a folder may be the fix folder. realFolder resolves the path one component at a
 * time through realpath, so links and ".." are taken in the order the system takes them, and the
 * part that does not exist is kept as written. fixFolderProblem then matches that result against
 * two fixed lists and the folders directly in /var.
 */
#include "fix_folder.h"

#include "sysfile.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <climits>
#include <cstdlib>

namespace tarvex {

namespace {

// The system's folders, with everything inside them.
const char* const kSystemTrees[] = {"/bin", "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64",
                                    "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr"};
// Folders that hold other people's folders: refused themselves, not what is inside them.
const char* const kSharedFolders[] = {"/home", "/media", "/mnt", "/opt", "/root", "/srv", "/tmp", "/var"};

QString resolved(const QString& path)
{
    char buf[PATH_MAX];
    // realpath needs the path to exist; on any failure the empty string tells realFolder to stop
    // resolving.
    if (::realpath(kv::nativePath(path).constData(), buf)) return QFile::decodeName(buf);
    return {};
}

bool within(const QString& path, const QString& folder)
{
    // The added "/" keeps "/usrlocal" from counting as inside "/usr".
    return path == folder || path.startsWith(folder + u'/');
}

}  // namespace

QString realFolder(const QString& folder)
{
    const QString absolute = QDir::isAbsolutePath(folder) ? folder : QDir::current().absoluteFilePath(folder);
    QString current = QStringLiteral("/");
    const QStringList parts = absolute.split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString& part = parts[i];
        if (part == QLatin1String(".")) continue;
        // ".." goes to realpath after the resolved prefix, so "/var/.." becomes "/" even when /var
        // is reached through a link.
        const QString next = part == QLatin1String("..") ? current + QStringLiteral("/..")
                                                         : (current == u'/' ? current : current + u'/') + part;
        const QString real = resolved(next);
        if (!real.isEmpty()) {
            current = real;
            continue;
        }
        // Not there (yet): the rest as written.
        QStringList rest;
        for (qsizetype j = i; j < parts.size(); ++j) {
            if (parts[j] == QLatin1String(".")) continue;
            if (parts[j] == QLatin1String("..")) {
                if (!rest.isEmpty()) rest.removeLast();
                else if (current != u'/') current = current.left(qMax<qsizetype>(1, current.lastIndexOf(u'/')));
                continue;
            }
            rest << parts[j];
        }
        if (rest.isEmpty()) return current;
        return (current == u'/' ? QString() : current) + u'/' + rest.join(u'/');
    }
    return current;
}

QString fixFolderProblem(const QString& folder)
{
    const QString real = realFolder(folder);
    const QString shownReal = kv::shownPath(real);
    // The resolved path is added to the message only when it differs from the folder as written,
    // cleaned.
    const QString through = real == QDir::cleanPath(folder) ? QString() : QStringLiteral(" (") + shownReal + u')';
    if (real == u'/') return QStringLiteral("es la raíz del sistema de archivos") + through;
    for (const char* tree : kSystemTrees) {
        const QString t = QLatin1String(tree);
        if (real == t) return QStringLiteral("es la carpeta del sistema ") + t + through;
        if (within(real, t)) return QStringLiteral("está dentro de la carpeta del sistema ") + t + through;
    }
    for (const char* shared : kSharedFolders) {
        const QString s = QLatin1String(shared);
        if (real == s) return QStringLiteral("es la carpeta del sistema ") + s + through;
    }
    // Exactly two "/" means a folder directly in /var: "/var/lib" is refused, but "/var/lib/x" is
    // not.
    if (real.startsWith(QLatin1String("/var/")) && real.count(u'/') == 2)
        return QStringLiteral("es la carpeta del sistema ") + real + through;
    return {};
}

}  // namespace tarvex
