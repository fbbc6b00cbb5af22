#include "journal.h"

#include "sysfile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::install {

namespace {

const QByteArray kHeader = "tarvex-instalacion 1";
// A journal names at most one move per file of the packages; far beyond any real update.
constexpr qint64 kMaxJournal = 256 * 1024 * 1024;

QByteArray encodePath(const QString& path) { return QFile::encodeName(path).toPercentEncoding("/"); }
QString decodePath(const QByteArray& text) { return QFile::decodeName(QByteArray::fromPercentEncoding(text)); }

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, size_t(left));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        left -= w;
    }
    return true;
}

}  // namespace

QByteArray Journal::encode() const
{
    QByteArray out = kHeader + '\n';
    out += phase == Preparing ? "fase preparando\n" : phase == Moving ? "fase moviendo\n" : "fase confirmada\n";
    if (rootNew) out += "raiz-nueva\n";
    for (const QString& f : folders) out += "carpeta " + encodePath(f) + '\n';
    for (const Move& m : moves) out += "archivo " + QByteArray::number(m.n) + ' ' + encodePath(m.path) + '\n';
    out += "fin\n";
    return out;
}

std::optional<Journal> Journal::decode(const QByteArray& text, QString* why)
{
    const auto bad = [&](const QString& what) -> std::optional<Journal> {
        if (why) *why = what;
        return std::nullopt;
    };
    QList<QByteArray> lines = text.split('\n');
    if (lines.size() < 4 || lines.takeLast() != QByteArray()) return bad(QStringLiteral("el diario está incompleto"));
    if (lines.takeFirst() != kHeader) return bad(QStringLiteral("el diario no es de esta versión de tarvex"));
    if (lines.takeLast() != "fin") return bad(QStringLiteral("el diario está incompleto"));
    Journal j;
    const QByteArray phase = lines.takeFirst();
    if (phase == "fase preparando") j.phase = Preparing;
    else if (phase == "fase moviendo") j.phase = Moving;
    else if (phase == "fase confirmada") j.phase = Committed;
    else return bad(QStringLiteral("fase desconocida en el diario"));
    for (const QByteArray& line : std::as_const(lines)) {
        if (line == "raiz-nueva") {
            j.rootNew = true;
        } else if (line.startsWith("carpeta ")) {
            j.folders << decodePath(line.mid(8));
        } else if (line.startsWith("archivo ")) {
            const qsizetype sp = line.indexOf(' ', 8);
            bool ok = false;
            const int n = sp < 0 ? -1 : line.mid(8, sp - 8).toInt(&ok);
            if (!ok || n < 0) return bad(QStringLiteral("línea no válida en el diario"));
            j.moves << Move{n, decodePath(line.mid(sp + 1))};
        } else {
            return bad(QStringLiteral("línea no válida en el diario"));
        }
    }
    // Every path stays below the fix folder.
    auto safe = [](const QString& p) {
        if (p.isEmpty() || p.startsWith(QLatin1Char('/'))) return false;
        for (const QString& c : p.split(QLatin1Char('/')))
            if (c.isEmpty() || c == QLatin1String(".") || c == QLatin1String("..")) return false;
        return true;
    };
    for (const QString& f : std::as_const(j.folders))
        if (!safe(f)) return bad(QStringLiteral("ruta no válida en el diario"));
    for (const Move& m : std::as_const(j.moves))
        if (!safe(m.path)) return bad(QStringLiteral("ruta no válida en el diario"));
    return j;
}

int writeJournal(int folderFd, const Journal& j)
{
    const kv::Fd fd(::openat(folderFd, kJournalNewName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return errno;
    if (!writeAll(fd.fd, j.encode()) || ::fsync(fd.fd) != 0) {
        const int err = errno;
        ::unlinkat(folderFd, kJournalNewName, 0);
        return err;
    }
    if (::renameat(folderFd, kJournalNewName, folderFd, kJournalName) != 0) return errno;
    if (::fsync(folderFd) != 0) return errno;
    return 0;
}

std::optional<Journal> readJournal(int folderFd, int* err, QString* why)
{
    *err = 0;
    const kv::Fd fd(::openat(folderFd, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno != ENOENT) *err = errno;
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) {
        *err = errno;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxJournal) {
        *err = EINVAL;
        *why = QStringLiteral("el diario no es un archivo de tarvex");
        return std::nullopt;
    }
    QByteArray text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, n);
        if (text.size() > kMaxJournal) {
            *err = EINVAL;
            *why = QStringLiteral("el diario no es un archivo de tarvex");
            return std::nullopt;
        }
    }
    auto j = Journal::decode(text, why);
    if (!j) *err = EINVAL;
    return j;
}

}  // namespace tarvex::install
