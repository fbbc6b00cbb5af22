/*
 * Plans what update packages would put in the fix folder, entry by entry, before anything is
 * written. Paths are lists of components. resolve() walks them and asks at() what is at each
 * place: first what earlier planned entries create (planned_), then the disk through lstat. Links
 * from packages and links on disk are therefore followed alike. add() checks one package's entry
 * names, resolves each to its place, refuses any that leave the fix folder or hit a reserved name,
 * then rechecks every planned link. A failure restores planned_ and leaves packages_ unchanged.
 */
#include "fix_plan.h"

#include "sysfile.h"
#include "textcodec.h"
#include "zip_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::install {

namespace {

// A followed chain of symbolic links longer than this is a loop (the kernel's own limit).
constexpr int kMaxLinkHops = 40;
// A symbolic link entry holds its target as data; nothing sane is longer than a path.
constexpr zip_uint64_t kMaxLinkTarget = 4096;

// An entry that may not be unpacked; becomes the package's failure with the entry's name.
struct Refusal {
    // Thrown during planning; add() turns it into refused()'s error with the entry's name, and
    // checkLinks takes it as a link that leads outside.
    QString reason;
};

QString outsideReason() { return QStringLiteral("queda fuera de la carpeta de fixes a través de un enlace simbólico"); }
QString linkOutsideReason() { return QStringLiteral("enlace simbólico que apunta fuera de la carpeta de fixes"); }

kv::AppError refused(const QString& package, const QString& entry, const QString& reason)
{
    return kv::AppError(kErrPathFileAccess, QStringLiteral("El paquete %1 no se desempaquetó: la entrada \"%2\" no está "
                                                           "permitida (%3)")
                                                .arg(kv::shownPath(package), kv::printable(entry), reason));
}

// The canonical destination; when it does not exist yet, the canonical parent and its name.
Comps destinationRoot(const QString& destination, bool* exists)
{
    const QString d = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    const QFileInfo fi(d);
    *exists = fi.exists();
    if (*exists) {
        if (!fi.isDir())
            throw kv::AppError(kErrPathNotFound,
                               QStringLiteral("La carpeta de fixes %1 no es una carpeta").arg(kv::shownPath(d)));
        return compsOf(fi.canonicalFilePath());
    }
    const QFileInfo parent(fi.absolutePath());
    if (!parent.isDir())
        throw kv::AppError(kErrPathNotFound,
                           QStringLiteral("No se encontró la ruta de acceso %1").arg(kv::shownPath(parent.filePath())));
    // A missing fix folder is placed in its canonical parent, so the root is canonical either way
    // and inside() can compare components as plain strings.
    return compsOf(parent.canonicalFilePath()) << fi.fileName();
}

}  // namespace

QString pathOf(const Comps& c) { return QLatin1Char('/') + c.join(QLatin1Char('/')); }

Comps compsOf(const QString& path)
{
    Comps out;
    for (const QString& c : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (c != QLatin1String(".")) out << c;
    return out;
}

FixPlan::FixPlan(const QString& destination) { root_ = destinationRoot(destination, &rootExists_); }

FixPlan::~FixPlan() = default;

bool FixPlan::inside(const Comps& c, bool rootItself) const
{
    // With root {"srv","fix"}, {"srv","fix","a"} is inside and {"srv","fixes"} is not; the root
    // itself counts only when rootItself is set.
    if (c.size() < root_.size() + (rootItself ? 0 : 1)) return false;
    for (qsizetype i = 0; i < root_.size(); ++i)
        if (c[i] != root_[i]) return false;
    return true;
}

// What is at a place: planned by an earlier entry, else on disk (links not followed).
FixPlan::At FixPlan::at(const Comps& c) const
{
    // planned_ holds only places strictly below the root, so the lookup is skipped elsewhere.
    if (inside(c, false)) {
        const auto it = planned_.constFind(pathOf(c));
        if (it != planned_.constEnd())
            return it->kind == Kind::Dir ? At::Dir : it->kind == Kind::File ? At::File : At::Link;
    }
    struct stat sb;
    if (::lstat(kv::nativePath(pathOf(c)).constData(), &sb) != 0) {
        // A missing place, or one under a non-folder, is Missing and will be created; any other
        // lstat failure stops the plan with an AppError.
        if (errno == ENOENT || errno == ENOTDIR) return At::Missing;
        throw kv::AppError(kErrPathFileAccess,
                           QStringLiteral("No se puede examinar %1: %2").arg(kv::shownPath(pathOf(c)), kv::errnoText(errno)));
    }
    if (S_ISLNK(sb.st_mode)) return At::Link;
    return S_ISDIR(sb.st_mode) ? At::Dir : At::File;
}

// Walks `comps` from the folder `start` and returns the place they name. Links on the way are
// followed (those that earlier entries create and those on disk), and the last component's too
// when followLast is set. A part of the way that is a file is refused.
Comps FixPlan::resolve(const Comps& start, const QStringList& comps, bool followLast) const
{
    std::deque<QString> todo(comps.begin(), comps.end());
    Comps cur = start;
    int hops = 0;
    auto follow = [&](const QString& target) {
        // Every followed link counts, so a loop of links ends here as a Refusal after 40 hops.
        if (++hops > kMaxLinkHops) throw Refusal{QStringLiteral("demasiados enlaces simbólicos encadenados")};
        if (target.startsWith(QLatin1Char('/'))) cur.clear();
        const Comps t = compsOf(target);
        // The target's components go before the rest of the way: at {"srv","fix"}, a link a to
        // "../etc" with "b" still to walk leaves "..", "etc", "b", which ends at
        // {"srv","etc","b"}.
        todo.insert(todo.begin(), t.begin(), t.end());
    };
    while (!todo.empty()) {
        const QString c = todo.front();
        todo.pop_front();
        if (c.isEmpty() || c == QLatin1String(".")) continue;
        if (c == QLatin1String("..")) {
            if (!cur.isEmpty()) cur.removeLast();
            continue;
        }
        // After a link is followed, last refers to the target's final component instead of the
        // link's.
        const bool last = todo.empty();
        Comps cand = cur;
        cand << c;
        const At what = at(cand);
        if (what == At::Link && (!last || followLast)) {
            follow(linkTarget(cand));
            continue;
        }
        // A missing place is taken as a folder still to be created; only an existing or planned
        // file in the middle of the way is refused.
        if (what == At::File && !last) throw Refusal{QStringLiteral("%1 no es una carpeta").arg(kv::shownPath(pathOf(cand)))};
        cur = cand;
    }
    return cur;
}

// Where a link in the folder `parent` leads.
Comps FixPlan::resolveLink(const Comps& parent, const QString& target) const
{
    // A relative target is walked from the link's own folder and an absolute one from the root;
    // the last component is followed too, so chains of links are traced to the end.
    return resolve(target.startsWith(QLatin1Char('/')) ? Comps{} : parent, compsOf(target), true);
}

QString FixPlan::linkTarget(const Comps& c) const
{
    if (inside(c, false)) {
        const auto it = planned_.constFind(pathOf(c));
        if (it != planned_.constEnd()) return it->target;
    }
    const QByteArray p = kv::nativePath(pathOf(c));
    std::vector<char> buf(PATH_MAX + 1);
    // readlink does not end its text with a zero, so at most PATH_MAX bytes are read and n gives
    // the length.
    const ssize_t n = ::readlink(p.constData(), buf.data(), buf.size() - 1);
    if (n < 0)
        throw kv::AppError(kErrPathFileAccess,
                           QStringLiteral("No se puede leer el enlace %1: %2").arg(kv::shownPath(pathOf(c)), kv::errnoText(errno)));
    return QFile::decodeName(QByteArray(buf.data(), n));
}

// The folders from the fix folder down to c (c included) will exist.
void FixPlan::addFolders(const Comps& c)
{
    // Starts one below the root, so the root itself is never planned; a place that is already
    // planned keeps its kind.
    for (qsizetype n = root_.size() + 1; n <= c.size(); ++n) {
        const QString k = pathOf(c.mid(0, n));
        if (!planned_.contains(k)) planned_.insert(k, Planned{Kind::Dir, {}});
    }
}

void FixPlan::checkNotOwn(const Comps& c) const
{
    // Starts at the first component below the root, so the fix folder's own path is not checked.
    for (qsizetype n = root_.size(); n < c.size(); ++n)
        if (isOwnName(c[n]))
            throw Refusal{QStringLiteral("%1 es un nombre reservado para los archivos de tarvex").arg(kv::printable(c[n]))};
}

const PackagePlan& FixPlan::add(const QString& package)
{
    ZipPtr z = openZip(package);
    PackagePlan plan;
    plan.path = package;
    // A refused package leaves the plan as it was.
    const QHash<QString, Planned> before = planned_;

    try {
        const zip_int64_t count = zip_get_num_entries(z.get(), 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t st;
            zip_stat_init(&st);
            // A failed stat or a missing name makes the whole package damaged (kErrBadFormat)
            // rather than one refused entry.
            if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
                throw kv::AppError(kErrBadFormat, QStringLiteral("El paquete %1 está dañado: %2")
                                                      .arg(kv::shownPath(package), zipReason(zip_get_error(z.get()))));
            const QString entry = QString::fromUtf8(st.name);
            if (entry.isEmpty()) continue;

            Op op;
            op.index = static_cast<zip_uint64_t>(i);
            op.entry = entry;
            zip_uint8_t opsys = 0;
            zip_uint32_t attr = 0;
            // Only entries made on Unix carry a mode, in the upper 16 bits of the external
            // attributes; other entries stay Files unless their name ends in "/".
            if (zip_file_get_external_attributes(z.get(), op.index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
                const mode_t m = static_cast<mode_t>(attr >> 16);
                if (S_ISLNK(m))
                    op.kind = Kind::Link;
                else if (S_ISDIR(m))
                    op.kind = Kind::Dir;
                // If all permission bits are zero, no mode is applied and unixMode stays false.
                if ((m & 0777) != 0) {
                    op.unixMode = true;
                    op.mode = m & 0777;  // never set-user-ID, set-group-ID or sticky
                }
            }
            if (st.valid & ZIP_STAT_MTIME) {
                op.hasTime = true;
                op.mtime = st.mtime;
            }
            if (st.valid & ZIP_STAT_SIZE) op.size = static_cast<qint64>(qMin<zip_uint64_t>(st.size, quint64(LLONG_MAX)));

            try {
                QString n = entry;
                // Backslashes count as separators, so "a\b" is the path a/b.
                n.replace(QLatin1Char('\\'), QLatin1Char('/'));
                if (n.endsWith(QLatin1Char('/'))) op.kind = Kind::Dir;
                if (n.startsWith(QLatin1Char('/')) || (n.size() >= 2 && n[1] == QLatin1Char(':') && n[0].isLetter()))
                    throw Refusal{QStringLiteral("nombre absoluto")};
                // The install's journal names every place; a name it could not hold is no file's.
                if (kv::hasControlChars(n)) throw Refusal{QStringLiteral("contiene un carácter de control")};
                const Comps comps = compsOf(n);
                // compsOf keeps "..", so a ".." anywhere in the name is refused before anything is
                // resolved.
                if (comps.contains(QStringLiteral(".."))) throw Refusal{QStringLiteral("contiene \"..\"")};
                if (comps.isEmpty()) continue;  // "./": the fix folder itself
                for (const QString& c : comps)
                    if (isOwnName(c))
                        throw Refusal{QStringLiteral("%1 es un nombre reservado para los archivos de tarvex").arg(kv::printable(c))};

                // A folder entry follows links even in its last component: a link to a folder
                // inside the fix folder is accepted, and one leading outside is refused.
                if (op.kind == Kind::Dir) {
                    op.path = resolve(root_, comps, true);
                    if (!inside(op.path, true)) throw Refusal{outsideReason()};
                    checkNotOwn(op.path);
                    if (at(op.path) == At::File)
                        throw Refusal{QStringLiteral("%1 no es una carpeta").arg(kv::shownPath(pathOf(op.path)))};
                    addFolders(op.path);
                    plan.ops << op;
                    continue;
                }

                // Only the parent's links are followed here. An entry landing on an existing link
                // replaces that link instead of writing through it.
                const Comps parent = resolve(root_, comps.mid(0, comps.size() - 1), true);
                if (!inside(parent, true)) throw Refusal{outsideReason()};
                if (at(parent) == At::File)
                    throw Refusal{QStringLiteral("%1 no es una carpeta").arg(kv::shownPath(pathOf(parent)))};
                op.path = parent;
                op.path << comps.last();
                checkNotOwn(op.path);
                const At there = at(op.path);
                // A file or link may replace a file or a link, existing or planned, but never a
                // folder.
                if (there == At::Dir)
                    throw Refusal{QStringLiteral("reemplazaría la carpeta %1").arg(kv::shownPath(pathOf(op.path)))};
                op.replaces = there != At::Missing;

                if (op.kind == Kind::Link) {
                    // The declared size is checked first; the reading callback then enforces the
                    // same bound on the bytes the archive actually holds.
                    if (st.valid & ZIP_STAT_SIZE && st.size > kMaxLinkTarget)
                        throw Refusal{QStringLiteral("enlace simbólico no válido")};
                    QByteArray target;
                    readEntry(z.get(), op.index, package, entry, [&](const char* data, std::size_t len) {
                        if (target.size() + static_cast<qsizetype>(len) > static_cast<qsizetype>(kMaxLinkTarget))
                            throw Refusal{QStringLiteral("enlace simbólico no válido")};
                        target.append(data, static_cast<qsizetype>(len));
                    });
                    if (target.isEmpty() || target.contains('\0')) throw Refusal{QStringLiteral("enlace simbólico no válido")};
                    op.linkTarget = QFile::decodeName(target);
                    op.linkParent = parent;
                    // The target is resolved over the plan so far, including this package's
                    // earlier links.
                    const Comps leads = resolveLink(parent, op.linkTarget);
                    if (!inside(leads, true)) throw Refusal{linkOutsideReason()};
                    checkNotOwn(leads);
                }
                addFolders(parent);
                // Planned at once, so this package's later entries see this file or link where it
                // will be.
                planned_.insert(pathOf(op.path), Planned{op.kind, op.linkTarget});
                (op.replaces ? plan.replaced : plan.added) << relative(op.path);
                plan.ops << op;
            } catch (const Refusal& r) {
                // Only a Refusal becomes this entry's error; an AppError from at() or linkTarget
                // passes through unchanged.
                throw refused(package, entry, r.reason);
            }
        }
        // A later entry (of this package or a later one) may change where an earlier link
        // leads (a link in the folder its target climbs out of): every link planned so far is
        // checked again against the whole plan.
        auto checkLinks = [&](const PackagePlan& p) {
            for (const Op& op : p.ops) {
                if (op.kind != Kind::Link) continue;
                bool outside = false;
                try {
                    const Comps leads = resolveLink(op.linkParent, op.linkTarget);
                    outside = !inside(leads, true);
                    if (!outside) checkNotOwn(leads);
                } catch (const Refusal&) {
                    // A walk that cannot finish, such as a loop or a file in the way, counts as
                    // leading outside.
                    outside = true;
                }
                if (outside) throw refused(package, op.entry, linkOutsideReason());
            }
        };
        // The error names the package being added together with the entry of the link, even if
        // that link belongs to an earlier package.
        for (const PackagePlan& p : std::as_const(packages_)) checkLinks(p);
        checkLinks(plan);
    } catch (...) {
        // packages_ is appended to only after this block, so restoring planned_ is enough to undo
        // the call.
        planned_ = before;
        throw;
    }
    // The archive stays open in the plan until staging; zip_discard closes it without writing
    // anything back.
    plan.archive = std::shared_ptr<::zip>(z.release(), [](::zip* p) { zip_discard(p); });
    packages_ << std::move(plan);
    return packages_.last();
}

}  // namespace tarvex::install
