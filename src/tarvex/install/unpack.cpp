#include "unpack.h"

#include "sysfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {
namespace {

// A followed chain of symbolic links longer than this is a loop (the kernel's own limit).
constexpr int kMaxLinkHops = 40;
// A symbolic link entry holds its target as data; nothing sane is longer than a path.
constexpr zip_uint64_t kMaxLinkTarget = 4096;
constexpr std::size_t kBuffer = 256 * 1024;


// An absolute path held as its components ("/a/b" is {"a", "b"}; the root is empty).
using Comps = QStringList;
QString pathOf(const Comps& c)
{
    return QLatin1Char('/') + c.join(QLatin1Char('/'));
}

Comps compsOf(const QString& path)
{
    Comps out;
    for (const QString& c : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (c != QLatin1String(".")) out << c;
    return out;
}

// An entry that may not be unpacked; becomes the package's failure with the entry's name.
struct Refusal {
    QString reason;
};

// The libzip error in words for the log.
QString zipReason(int ze, int se)
{
    switch (ze) {
        case ZIP_ER_NOENT:
            return QStringLiteral("el archivo no existe");
        case ZIP_ER_NOZIP:
            return QStringLiteral("no es un archivo zip o está incompleto");
        case ZIP_ER_INCONS:
            return QStringLiteral("el archivo zip es inconsistente (incompleto o dañado)");
        case ZIP_ER_CRC:
            return QStringLiteral("error de CRC (contenido dañado)");
        case ZIP_ER_EOF:
            return QStringLiteral("el archivo termina antes de tiempo (incompleto)");
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA:
            return QStringLiteral("datos comprimidos no válidos (contenido dañado)");
        case ZIP_ER_COMPNOTSUPP:
            return QStringLiteral("método de compresión no soportado");
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
            return QStringLiteral("el contenido está cifrado");
        case ZIP_ER_MULTIDISK:
            return QStringLiteral("los archivos zip de varios discos no están soportados");
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
            return QStringLiteral("error de lectura: %1").arg(kv::errnoText(se));
        default: {
            zip_error_t e;
            zip_error_init_with_code(&e, ze);
            const QString s = QString::fromUtf8(zip_error_strerror(&e));
            zip_error_fini(&e);
            return s;
        }
    }
}

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;


enum class Kind { Dir, File, Link };

// One thing the package puts in the destination, in the archive's order.
struct Op {
    Kind kind = Kind::File;
    zip_uint64_t index = 0;
    QString entry;       // the name as the archive gives it, for messages
    Comps path;          // where it goes, links resolved (absolute)
    QString linkTarget;  // Link: the target as stored
    Comps linkParent;    // Link: the folder the target is relative to
    bool unixMode = false;
    mode_t mode = 0;
    bool hasTime = false;
    time_t mtime = 0;
    QString staged;  // File, Link: the staged copy
};

// What the destination will hold once the package is in place: the folders, files and links
// that the entries so far add, over what is on disk. Every place an entry names is resolved
// through it, links included, so that no entry lands outside the destination.
class Plan {
public:
    explicit Plan(Comps root) : root_(std::move(root)) {}

    const Comps& root() const { return root_; }

    bool inside(const Comps& c, bool rootItself) const
    {
        if (c.size() < root_.size() + (rootItself ? 0 : 1)) return false;
        for (qsizetype i = 0; i < root_.size(); ++i)
            if (c[i] != root_[i]) return false;
        return true;
    }

    // What is at a place: planned by an earlier entry, else on disk (links not followed).
    enum class At { Missing, Dir, File, Link };
    At at(const Comps& c) const
    {
        if (inside(c, false)) {
            const auto it = planned_.constFind(pathOf(c));
            if (it != planned_.constEnd())
                return it->kind == Kind::Dir ? At::Dir : it->kind == Kind::File ? At::File : At::Link;
        }
        struct stat sb;
        if (::lstat(kv::nativePath(pathOf(c)).constData(), &sb) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return At::Missing;
            throw kv::AppError(kErrPathFileAccess,
                               QStringLiteral("No se puede examinar %1: %2").arg(kv::shownPath(pathOf(c)), kv::errnoText(errno)));
        }
        if (S_ISLNK(sb.st_mode)) return At::Link;
        return S_ISDIR(sb.st_mode) ? At::Dir : At::File;
    }

    // Walks `comps` from the folder `start` and returns the place they name. Links on the way
    // are followed (those that earlier entries create and those on disk), and the last
    // component's too when followLast is set. A part of the way that is a file is refused.
    Comps resolve(const Comps& start, const QStringList& comps, bool followLast) const
    {
        std::deque<QString> todo(comps.begin(), comps.end());
        Comps cur = start;
        int hops = 0;
        auto follow = [&](const QString& target) {
            if (++hops > kMaxLinkHops) throw Refusal{QStringLiteral("demasiados enlaces simbólicos encadenados")};
            if (target.startsWith(QLatin1Char('/'))) cur.clear();
            const Comps t = compsOf(target);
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
            const bool last = todo.empty();
            Comps cand = cur;
            cand << c;
            const At what = at(cand);
            if (what == At::Link && (!last || followLast)) {
                follow(linkTarget(cand));
                continue;
            }
            if (what == At::File && !last)
                throw Refusal{QStringLiteral("%1 no es una carpeta").arg(kv::shownPath(pathOf(cand)))};
            cur = cand;
        }
        return cur;
    }

    // Where a link in the folder `parent` leads.
    Comps resolveLink(const Comps& parent, const QString& target) const
    {
        return resolve(target.startsWith(QLatin1Char('/')) ? Comps{} : parent, compsOf(target), true);
    }

    // The folders from the destination down to c (c included) will exist.
    void addFolders(const Comps& c)
    {
        for (qsizetype n = root_.size() + 1; n <= c.size(); ++n) {
            const QString k = pathOf(c.mid(0, n));
            if (!planned_.contains(k)) planned_.insert(k, Planned{Kind::Dir, {}});
        }
    }
    void add(const Comps& c, Kind kind, const QString& target = {})
    {
        planned_.insert(pathOf(c), Planned{kind, target});
    }

private:
    struct Planned {
        Kind kind;
        QString target;
    };

    QString linkTarget(const Comps& c) const
    {
        if (inside(c, false)) {
            const auto it = planned_.constFind(pathOf(c));
            if (it != planned_.constEnd()) return it->target;
        }
        const QByteArray p = kv::nativePath(pathOf(c));
        std::vector<char> buf(PATH_MAX + 1);
        const ssize_t n = ::readlink(p.constData(), buf.data(), buf.size() - 1);
        if (n < 0)
            throw kv::AppError(
                kErrPathFileAccess,
                QStringLiteral("No se puede leer el enlace %1: %2").arg(kv::shownPath(pathOf(c)), kv::errnoText(errno)));
        return QFile::decodeName(QByteArray(buf.data(), n));
    }

    Comps root_;
    QHash<QString, Planned> planned_;
};

// Everything written for the package before it is in place, removed again when it does not get
// there.
class Staging {
public:
    ~Staging() { discard(); }

    void begin(const QString& root, bool rootIsNew)
    {
        root_ = root;
        rootIsNew_ = rootIsNew;
        sweep(root);
        QByteArray tmpl = kv::nativePath(root + QStringLiteral("/%1%2-XXXXXX").arg(kPrefix).arg(::getpid()));
        if (!::mkdtemp(tmpl.data()))
            throw kv::AppError(
                kErrPathFileAccess,
                QStringLiteral("No se puede escribir en la carpeta %1: %2").arg(kv::shownPath(root), kv::errnoText(errno)));
        folder_ = QFile::decodeName(tmpl);
    }
    QString next() { return folder_ + QLatin1Char('/') + QString::number(count_++); }
    void staged(const QString& path) { files_ << path; }
    void placed(const QString& path) { files_.remove(path); }

    // The package is in place: only the empty staging folder is left.
    void finish()
    {
        for (const QString& f : std::as_const(files_)) ::unlink(kv::nativePath(f).constData());
        files_.clear();
        if (!folder_.isEmpty()) ::rmdir(kv::nativePath(folder_).constData());
        folder_.clear();
        rootIsNew_ = false;
    }

    void discard()
    {
        const bool removeRoot = rootIsNew_;
        finish();
        if (removeRoot) ::rmdir(kv::nativePath(root_).constData());
    }

private:
    static constexpr QLatin1StringView kPrefix{".tarvex-desempaque-"};

    // Staging folders left by an unpack that was killed (its process is gone) hold nothing of
    // value: they go. A folder whose process still exists is left alone.
    static void sweep(const QString& root)
    {
        const QStringList names =
            QDir(root).entryList({kPrefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            bool ok = false;
            const qint64 pid = name.mid(kPrefix.size()).section(QLatin1Char('-'), 0, 0).toLongLong(&ok);
            if (!ok || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
            const QString folder = root + QLatin1Char('/') + name;
            const QStringList inside = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                              QDir::NoDotAndDotDot);
            for (const QString& f : inside) ::unlink(kv::nativePath(folder + QLatin1Char('/') + f).constData());
            ::rmdir(kv::nativePath(folder).constData());
        }
    }

    QString root_;
    bool rootIsNew_ = false;
    QString folder_;
    QSet<QString> files_;
    int count_ = 0;
};

// Reads the whole entry into `sink`; every byte passes the CRC check at its end.
template <typename Sink>
void readEntry(zip_t* z, const Op& op, const QString& package, Sink&& sink)
{
    ZipFilePtr f(zip_fopen_index(z, op.index, 0));
    if (!f) {
        const zip_error_t* e = zip_get_error(z);
        throw kv::AppError(
            kErrBadFormat,
            QStringLiteral("El paquete %1 está dañado: %2 (entrada \"%3\")")
                .arg(kv::shownPath(package), zipReason(zip_error_code_zip(e), zip_error_code_system(e)), op.entry));
    }
    std::vector<char> buf(kBuffer);
    for (;;) {
        const zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
        if (n < 0) {
            const zip_error_t* e = zip_file_get_error(f.get());
            throw kv::AppError(
                kErrBadFormat,
                QStringLiteral("El paquete %1 está dañado: %2 (entrada \"%3\")")
                    .arg(kv::shownPath(package), zipReason(zip_error_code_zip(e), zip_error_code_system(e)), op.entry));
        }
        if (n == 0) break;
        sink(buf.data(), static_cast<std::size_t>(n));
    }
}

void writeAll(int fd, const char* data, std::size_t size, const QString& what)
{
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw kv::AppError(kErrPathFileAccess,
                               QStringLiteral("No se puede escribir %1: %2").arg(what, kv::errnoText(errno)));
        }
        data += w;
        size -= static_cast<std::size_t>(w);
    }
}

// The entry's data written under the staging name, with its time and permission bits, on disk.
void stageFile(zip_t* z, const Op& op, const QString& package, Staging& staging)
{
    const QString what = QStringLiteral("\"%1\"").arg(op.entry);
    // Permission bits: those of the archive, else those of the file it replaces (the umask
    // applies to new files only through open()).
    mode_t mode = 0666;
    bool keepExisting = false;
    struct stat old;
    if (op.unixMode) {
        mode = op.mode & 0777;
    } else if (::lstat(kv::nativePath(pathOf(op.path)).constData(), &old) == 0 && S_ISREG(old.st_mode)) {
        mode = old.st_mode & 0777;
        keepExisting = true;
    }
    kv::Fd out(::open(kv::nativePath(op.staged).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (out.fd < 0)
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("No se puede escribir %1: %2").arg(what, kv::errnoText(errno)));
    staging.staged(op.staged);
    readEntry(z, op, package, [&](const char* data, std::size_t n) { writeAll(out.fd, data, n, what); });
    if (keepExisting && ::fchmod(out.fd, mode) != 0)
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("No se puede escribir %1: %2").arg(what, kv::errnoText(errno)));
    if (op.hasTime) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = op.mtime;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::futimens(out.fd, times);  // a time that cannot be kept is not worth failing the install
    }
    if (::fsync(out.fd) != 0)
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("No se puede escribir %1: %2").arg(what, kv::errnoText(errno)));
    if (const int err = out.closeNow())
        throw kv::AppError(kErrPathFileAccess, QStringLiteral("No se puede escribir %1: %2").arg(what, kv::errnoText(err)));
}

void makeFolders(const Comps& root, const Comps& c)
{
    for (qsizetype n = root.size() + 1; n <= c.size(); ++n) {
        const QByteArray p = kv::nativePath(pathOf(c.mid(0, n)));
        if (::mkdir(p.constData(), 0777) == 0) continue;
        const int err = errno;
        struct stat sb;
        if (err == EEXIST && ::lstat(p.constData(), &sb) == 0 && S_ISDIR(sb.st_mode)) continue;
        throw kv::AppError(
            kErrPathFileAccess,
            QStringLiteral("No se puede crear la carpeta %1: %2").arg(kv::shownPath(pathOf(c.mid(0, n))), kv::errnoText(err)));
    }
}

void syncFolder(const QString& folder)
{
    const int fd = ::open(kv::nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The canonical destination; when it does not exist yet, the canonical parent and its name.
Comps destinationRoot(const QString& destination, bool* exists)
{
    QString d = QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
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
    return compsOf(parent.canonicalFilePath()) << fi.fileName();
}

}  // namespace

void unpackPackage(const QString& package, const QString& destination, const UnpackTick& tick)
{
    const QString name = QFileInfo(package).fileName();
    int zerr = 0;
    ZipPtr z(zip_open(kv::nativePath(package).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
    if (!z) {
        const int se = errno;
        throw kv::AppError(
            zerr == ZIP_ER_NOENT ? kErrFileNotFound : kErrBadFormat,
            QStringLiteral("No se puede abrir el paquete %1: %2").arg(kv::shownPath(package), zipReason(zerr, se)));
    }

    bool rootExists = false;
    Plan plan(destinationRoot(destination, &rootExists));
    const Comps& root = plan.root();

    // 1. Where every entry goes. Nothing is written until the whole package is known to stay
    //    inside the destination.
    QList<Op> ops;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw kv::AppError(kErrBadFormat,
                               QStringLiteral("El paquete %1 está dañado: %2")
                                   .arg(kv::shownPath(package), zipReason(zip_error_code_zip(zip_get_error(z.get())), 0)));
        const QString entry = QString::fromUtf8(st.name);
        if (entry.isEmpty()) continue;

        Op op;
        op.index = static_cast<zip_uint64_t>(i);
        op.entry = entry;
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        if (zip_file_get_external_attributes(z.get(), op.index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
            const mode_t m = static_cast<mode_t>(attr >> 16);
            if (S_ISLNK(m))
                op.kind = Kind::Link;
            else if (S_ISDIR(m))
                op.kind = Kind::Dir;
            if ((m & 0777) != 0) {
                op.unixMode = true;
                op.mode = m & 0777;  // never set-user-ID, set-group-ID or sticky
            }
        }
        if (st.valid & ZIP_STAT_MTIME) {
            op.hasTime = true;
            op.mtime = st.mtime;
        }

        try {
            QString n = entry;
            n.replace(QLatin1Char('\\'), QLatin1Char('/'));
            if (n.endsWith(QLatin1Char('/'))) op.kind = Kind::Dir;
            if (n.startsWith(QLatin1Char('/')) || (n.size() >= 2 && n[1] == QLatin1Char(':') && n[0].isLetter()))
                throw Refusal{QStringLiteral("nombre absoluto")};
            const Comps comps = compsOf(n);
            if (comps.contains(QStringLiteral(".."))) throw Refusal{QStringLiteral("contiene \"..\"")};
            if (comps.isEmpty()) continue;  // "./": the destination itself

            if (op.kind == Kind::Dir) {
                op.path = plan.resolve(root, comps, true);
                if (!plan.inside(op.path, true))
                    throw Refusal{QStringLiteral("queda fuera de la carpeta de fixes a través de un enlace simbólico")};
                if (plan.at(op.path) == Plan::At::File)
                    throw Refusal{QStringLiteral("%1 no es una carpeta").arg(kv::shownPath(pathOf(op.path)))};
                plan.addFolders(op.path);
                ops << op;
                continue;
            }

            const Comps parent = plan.resolve(root, comps.mid(0, comps.size() - 1), true);
            if (!plan.inside(parent, true))
                throw Refusal{QStringLiteral("queda fuera de la carpeta de fixes a través de un enlace simbólico")};
            if (plan.at(parent) == Plan::At::File)
                throw Refusal{QStringLiteral("%1 no es una carpeta").arg(kv::shownPath(pathOf(parent)))};
            op.path = parent;
            op.path << comps.last();
            if (plan.at(op.path) == Plan::At::Dir)
                throw Refusal{QStringLiteral("reemplazaría la carpeta %1").arg(kv::shownPath(pathOf(op.path)))};

            if (op.kind == Kind::Link) {
                if (st.valid & ZIP_STAT_SIZE && st.size > kMaxLinkTarget)
                    throw Refusal{QStringLiteral("enlace simbólico no válido")};
                QByteArray target;
                readEntry(z.get(), op, package, [&](const char* data, std::size_t len) {
                    if (target.size() + static_cast<qsizetype>(len) > static_cast<qsizetype>(kMaxLinkTarget))
                        throw Refusal{QStringLiteral("enlace simbólico no válido")};
                    target.append(data, static_cast<qsizetype>(len));
                });
                if (target.isEmpty() || target.contains('\0'))
                    throw Refusal{QStringLiteral("enlace simbólico no válido")};
                op.linkTarget = QFile::decodeName(target);
                op.linkParent = parent;
                if (!plan.inside(plan.resolveLink(parent, op.linkTarget), true))
                    throw Refusal{QStringLiteral("enlace simbólico que apunta fuera de la carpeta de fixes")};
            }
            plan.addFolders(parent);
            plan.add(op.path, op.kind, op.linkTarget);
            ops << op;
        } catch (const Refusal& r) {
            throw kv::AppError(
                kErrPathFileAccess,
                QStringLiteral("El paquete %1 no se desempaquetó: la entrada \"%2\" no está permitida (%3)")
                    .arg(kv::shownPath(package), entry, r.reason));
        }
    }
    // A later entry may change where an earlier link leads (a link in the folder its target
    // climbs out of): every link is checked again against the whole package.
    for (const Op& op : std::as_const(ops)) {
        if (op.kind != Kind::Link) continue;
        bool outside = false;
        try {
            outside = !plan.inside(plan.resolveLink(op.linkParent, op.linkTarget), true);
        } catch (const Refusal&) {
            outside = true;
        }
        if (outside)
            throw kv::AppError(
                kErrPathFileAccess,
                QStringLiteral("El paquete %1 no se desempaquetó: la entrada \"%2\" no está permitida (%3)")
                    .arg(kv::shownPath(package), op.entry,
                         QStringLiteral("enlace simbólico que apunta fuera de la carpeta de fixes")));
    }

    // 2. Every file read (CRC checked) and written under a staging name; a failure here leaves
    //    the destination as it was.
    const QString rootPath = pathOf(root);
    if (!rootExists && ::mkdir(kv::nativePath(rootPath).constData(), 0777) != 0)
        throw kv::AppError(
            kErrPathFileAccess,
            QStringLiteral("No se puede crear la carpeta de fixes %1: %2").arg(kv::shownPath(rootPath), kv::errnoText(errno)));
    Staging staging;
    staging.begin(rootPath, !rootExists);
    for (Op& op : ops) {
        if (op.kind == Kind::Dir) continue;
        op.staged = staging.next();
        if (op.kind == Kind::Link) {
            if (::symlink(kv::nativePath(op.linkTarget).constData(), kv::nativePath(op.staged).constData()) != 0)
                throw kv::AppError(
                    kErrPathFileAccess,
                    QStringLiteral("No se puede crear el enlace \"%1\": %2").arg(op.entry, kv::errnoText(errno)));
            staging.staged(op.staged);
        } else {
            stageFile(z.get(), op, package, staging);
        }
        if (tick) tick();
    }

    // 3. Everything into place, in the archive's order (a later entry of the same name wins).
    QSet<QString> touched;
    try {
        for (const Op& op : std::as_const(ops)) {
            if (op.kind == Kind::Dir) {
                makeFolders(root, op.path);
                touched << pathOf(op.path.mid(0, op.path.size() - 1));
                continue;
            }
            const Comps parent = op.path.mid(0, op.path.size() - 1);
            makeFolders(root, parent);
            if (::rename(kv::nativePath(op.staged).constData(), kv::nativePath(pathOf(op.path)).constData()) != 0)
                throw kv::AppError(
                    kErrPathFileAccess,
                    QStringLiteral("No se puede poner en su lugar %1: %2").arg(kv::shownPath(pathOf(op.path)), kv::errnoText(errno)));
            staging.placed(op.staged);
            touched << pathOf(parent);
        }
    } catch (const kv::AppError& e) {
        throw kv::AppError(e.number(),
                           e.description() + QStringLiteral("; el paquete %1 quedó aplicado en parte").arg(name));
    }
    staging.finish();
    touched << rootPath;
    for (const QString& f : std::as_const(touched)) syncFolder(f);
}

}  // namespace tarvex
