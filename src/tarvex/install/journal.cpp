/*
 * Writes and reads the install journal: a small text file of a header, a phase line, an optional
 * "raiz-nueva" mark, "carpeta" lines, "archivo" lines and a closing "fin". Journal::encode builds
 * that text; writeJournal puts it under a new name, syncs it, and renames it over the journal.
 * readJournal opens the journal under a folder descriptor, checks its owner, mode and size, and
 * passes each complete line to Parser, which enforces the line order and refuses duplicates and
 * unfit paths. Journal::decode parses text already in memory, and isFirstJournal recognizes a
 * cut-short first write.
 */
#include "journal.h"

#include "ownfile.h"
#include "sysfile.h"
#include "unpack.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex::install {

namespace {

// A journal whose first line differs from this is refused as one of another version, before any
// other line is read.
const QByteArray kHeader = "tarvex-instalacion 2";

// The path's local bytes are percent-encoded with "/" left as is, so the path is one blank-free
// token on its line; "a b/c" is written "a%20b/c".
QByteArray encodePath(const QString& path) { return QFile::encodeName(path).toPercentEncoding("/"); }

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes of a percent-encoded path; nothing when the text holds anything that the encoding
// does not write (a blank, a bare "%", a byte that should have been encoded).
std::optional<QByteArray> percentDecoded(QByteArrayView text)
{
    // Accepts exactly the characters that the encoding leaves as they are, plus "/", so any other
    // byte must arrive as %XX.
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            out += c;
            continue;
        }
        // A "%" needs two more characters; a text ending in "%4" is refused.
        if (c != '%' || i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%2F" gives hi 2 and lo 15, so the byte is 47, a "/", which bytesProblem then judges
        // like any other separator.
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// What is wrong with a path (its bytes, decoded), empty when nothing.
QString bytesProblem(const QByteArray& bytes)
{
    // Checks run in order: empty, NUL, control bytes, a leading "/", then each part; a path that
    // passes them all must also survive a decode/encode round trip unchanged.
    if (bytes.isEmpty()) return QStringLiteral("una ruta vacía");
    for (const char c : bytes) {
        if (c == '\0') return QStringLiteral("un carácter NUL");
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return QStringLiteral("un carácter de control");
    }
    if (bytes.startsWith('/')) return QStringLiteral("una ruta absoluta");
    // Splitting on "/" leaves an empty part for "a//b" or a trailing "/", and both are refused.
    for (const QByteArray& part : bytes.split('/')) {
        if (part.isEmpty()) return QStringLiteral("una parte vacía");
        if (part == "." || part == "..") return QStringLiteral("\"%1\"").arg(QLatin1String(part));
        if (isOwnName(QFile::decodeName(part))) return QStringLiteral("un nombre de los archivos de tarvex");
    }
    // The path must name exactly these bytes once it is text again.
    if (QFile::encodeName(QFile::decodeName(bytes)) != bytes) return QStringLiteral("bytes que no son texto del sistema");
    return {};
}

bool isDigits(QByteArrayView text)
{
    // At most 20 digits and no leading zero (except "0" itself), so each number has one spelling;
    // 20 digits can still exceed the integer range, which the ok flags catch later.
    if (text.isEmpty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool writeAll(int fd, const QByteArray& data)
{
    // Retries short writes and EINTR; on any other error it returns false with errno left from the
    // failing write.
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

// Reads a journal a line at a time, checking each line as it comes.
class Parser {
public:
    // False when the line is refused (*why says why).
    bool line(QByteArrayView text, QString* why)
    {
        // Counts lines from 1 for the error text, including the line being refused.
        ++number_;
        const auto bad = [&](const QString& what) {
            if (why) *why = QStringLiteral("línea %1 del diario: %2").arg(number_).arg(what);
            return false;
        };
        // States advance Header, Phase, RootNew, Folders, Moves, End; the fallthroughs let a line
        // that is not the optional kind for its state be tried as the next kind.
        switch (state_) {
        case Header:
            if (text != kHeader) {
                if (why) *why = QStringLiteral("el diario no es de esta versión de tarvex");
                return false;
            }
            state_ = Phase;
            return true;
        case Phase:
            if (text == "fase preparando") j_.phase = Journal::Preparing;
            else if (text == "fase moviendo") j_.phase = Journal::Moving;
            else if (text == "fase confirmada") j_.phase = Journal::Committed;
            else return bad(QStringLiteral("fase desconocida"));
            state_ = RootNew;
            return true;
        case End: return bad(QStringLiteral("hay algo después de \"fin\""));
        case RootNew:
            state_ = Folders;
            // "raiz-nueva" is accepted only directly after the phase line; later it reaches Moves
            // and is refused as an invalid line.
            if (text == "raiz-nueva") {
                j_.rootNew = true;
                return true;
            }
            [[fallthrough]];
        case Folders:
            if (text.startsWith("carpeta ")) {
                // A preparing journal holds no folder or file lines: only the header, the phase,
                // perhaps "raiz-nueva", and "fin".
                if (j_.phase == Journal::Preparing) return bad(QStringLiteral("una carpeta en la fase de preparación"));
                QString path;
                if (!decodedPath(text.sliced(8), &path, bad)) return false;
                if (folderSet_.contains(path)) return bad(QStringLiteral("la carpeta %1 dos veces").arg(kv::printable(path)));
                folderSet_.insert(path);
                j_.folders << path;
                return true;
            }
            state_ = Moves;
            [[fallthrough]];
        case Moves:
            if (text == "fin") {
                state_ = End;
                return true;
            }
            if (!text.startsWith("archivo ")) return bad(QStringLiteral("línea no válida"));
            if (j_.phase == Journal::Preparing) return bad(QStringLiteral("un archivo en la fase de preparación"));
            {
                const QByteArrayView rest = text.sliced(8);
                // The line is "archivo N INO PATH", split at its first two blanks; "archivo 3 1234
                // bin/a%20b.dll" gives n 3, ino 1234 and path "bin/a b.dll".
                const qsizetype sp1 = rest.indexOf(' ');
                const qsizetype sp2 = sp1 < 0 ? -1 : rest.indexOf(' ', sp1 + 1);
                if (sp2 < 0 || !isDigits(rest.first(sp1)) || !isDigits(rest.sliced(sp1 + 1, sp2 - sp1 - 1)))
                    return bad(QStringLiteral("línea no válida"));
                bool okN = false, okIno = false;
                const qlonglong n = rest.first(sp1).toLongLong(&okN);
                const qulonglong ino = rest.sliced(sp1 + 1, sp2 - sp1 - 1).toULongLong(&okIno);
                // n must fit the int it is stored in, and an inode of 0 is refused.
                if (!okN || !okIno || n > INT_MAX || ino == 0) return bad(QStringLiteral("línea no válida"));
                QString path;
                if (!decodedPath(rest.sliced(sp2 + 1), &path, bad)) return false;
                // Both the move number and the path must be unique within the journal.
                if (numbers_.contains(int(n))) return bad(QStringLiteral("el archivo %1 dos veces").arg(n));
                if (moveSet_.contains(path)) return bad(QStringLiteral("la ruta %1 dos veces").arg(kv::printable(path)));
                numbers_.insert(int(n));
                moveSet_.insert(path);
                j_.moves << Journal::Move{int(n), path, ino};
            }
            return true;
        }
        return false;
    }

    std::optional<Journal> finish(QString* why)
    {
        // Only a journal that reached "fin" is returned; no line at all reads as empty, and
        // anything short of "fin" reads as incomplete.
        if (state_ != End) {
            if (why) *why = state_ == Header ? QStringLiteral("el diario está vacío") : QStringLiteral("el diario está incompleto");
            return std::nullopt;
        }
        return std::move(j_);
    }

private:
    template <typename Bad>
    static bool decodedPath(QByteArrayView encoded, QString* path, const Bad& bad)
    {
        // The path is decoded, checked with bytesProblem, and only then turned into text.
        const std::optional<QByteArray> bytes = percentDecoded(encoded);
        if (!bytes) return bad(QStringLiteral("ruta mal escrita"));
        if (const QString problem = bytesProblem(*bytes); !problem.isEmpty())
            return bad(QStringLiteral("ruta no válida (tiene %1)").arg(problem));
        *path = QFile::decodeName(*bytes);
        return true;
    }

    enum State { Header, Phase, RootNew, Folders, Moves, End };
    State state_ = Header;
    qsizetype number_ = 0;
    Journal j_;
    // These sets exist only for the duplicate checks; the journal keeps the order of its lines in
    // its lists.
    QSet<QString> folderSet_, moveSet_;
    QSet<int> numbers_;
};

}  // namespace

QString journalPathProblem(const QString& path)
{
    // Applies the same checks the parser applies on reading, so a path that passes here can be
    // read back from the journal.
    const QString problem = bytesProblem(QFile::encodeName(path));
    return problem.isEmpty() ? QString() : QStringLiteral("tiene %1").arg(problem);
}

QByteArray Journal::encode() const
{
    // Emits lines in the order Parser requires.
    QByteArray out = kHeader + '\n';
    out += phase == Preparing ? "fase preparando\n" : phase == Moving ? "fase moviendo\n" : "fase confirmada\n";
    if (rootNew) out += "raiz-nueva\n";
    for (const QString& f : folders) out += folderLine(f);
    for (const Move& m : moves) out += moveLine(m);
    out += "fin\n";
    return out;
}

QByteArray Journal::folderLine(const QString& folder) { return "carpeta " + encodePath(folder) + '\n'; }

QByteArray Journal::moveLine(const Move& m)
{
    return "archivo " + QByteArray::number(m.n) + ' ' + QByteArray::number(m.ino) + ' ' + encodePath(m.path) + '\n';
}

std::optional<Journal> Journal::decode(const QByteArray& text, QString* why)
{
    // A last line without "\n" may be cut short, so it is refused; because the text ends in "\n",
    // each indexOf in the loop finds one.
    if (!text.endsWith('\n')) {
        if (why) *why = text.isEmpty() ? QStringLiteral("el diario está vacío") : QStringLiteral("el diario está incompleto");
        return std::nullopt;
    }
    Parser parser;
    qsizetype from = 0;
    while (from < text.size()) {
        const qsizetype end = text.indexOf('\n', from);
        if (!parser.line(QByteArrayView(text).sliced(from, end - from), why)) return std::nullopt;
        from = end + 1;
    }
    return parser.finish(why);
}

int writeJournal(int folderFd, const Journal& j)
{
    const QByteArray text = j.encode();
    // The size bound is checked before anything is touched, matching the bound readJournal
    // enforces.
    if (text.size() > kMaxJournalBytes) return EFBIG;
    // Written afresh: whatever an interrupted write left at the name goes first.
    if (::unlinkat(folderFd, kJournalNewName, 0) != 0 && errno != ENOENT) return errno;
    // O_EXCL after the unlink creates a fresh file; mode 0600 keeps it clear of ownershipProblem's
    // group and other write check.
    const kv::Fd fd(kv::openOwnFileAt(folderFd, kJournalNewName, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (fd.fd < 0) return errno;
    // On failure only the new file is removed; the journal already in place stays as it was.
    if (!writeAll(fd.fd, text) || ::fsync(fd.fd) != 0) {
        const int err = errno;
        ::unlinkat(folderFd, kJournalNewName, 0);
        return err;
    }
    // The rename swaps in the whole new journal, so a reader finds either the old text or the new
    // one, never a part.
    if (::renameat(folderFd, kJournalNewName, folderFd, kJournalName) != 0) return errno;
    // Syncing the folder makes the rename itself durable; the function returns 0 or an errno
    // value.
    if (::fsync(folderFd) != 0) return errno;
    return 0;
}

QString ownershipProblem(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0) return kv::errnoText(errno);
    // The file must belong to the effective user and must not be writable by group or others; a
    // mode is shown in octal, such as 0666.
    if (st.st_uid != ::geteuid()) return QStringLiteral("es de otro usuario (uid %1)").arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("otros usuarios pueden escribirlo (permisos %1)").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

std::optional<Journal> readJournal(int folderFd, int* err, QString* why)
{
    *err = 0;
    QString reason;
    const kv::Fd fd(kv::openOwnFileAt(folderFd, kJournalName, O_RDONLY, 0, &reason, kv::OtherNames::Refused));
    const auto refuse = [&](int e, const QString& what) -> std::optional<Journal> {
        *err = e;
        if (why) *why = what;
        return std::nullopt;
    };
    if (fd.fd < 0) {
        // A missing journal returns nothing with *err left at 0, so callers can tell absence apart
        // from refusal.
        if (errno == ENOENT) return std::nullopt;
        return refuse(errno, QStringLiteral("el diario no es un archivo de tarvex: %1").arg(reason));
    }
    if (const QString odd = ownershipProblem(fd.fd); !odd.isEmpty())
        return refuse(EPERM, QStringLiteral("el diario no es un archivo de tarvex: %1").arg(odd));
    struct stat st;
    if (::fstat(fd.fd, &st) != 0) return refuse(errno, kv::errnoText(errno));
    const QString tooLarge =
        QStringLiteral("el diario no es un archivo de tarvex: mide más que el límite de %1").arg(kv::sizeLimitText(kMaxJournalBytes));
    // The size is checked before reading, and the running total checks it again in case the file
    // grows while it is read.
    if (st.st_size > kMaxJournalBytes) return refuse(EFBIG, tooLarge);

    // A line at a time: a line is checked as soon as it is whole, and nothing past the bound is
    // read.
    Parser parser;
    QByteArray pending;
    qint64 total = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(errno, kv::errnoText(errno));
        }
        if (n == 0) break;
        total += n;
        if (total > kMaxJournalBytes) return refuse(EFBIG, tooLarge);
        pending.append(buf, n);
        qsizetype from = 0;
        // Each complete line is parsed as soon as it is found, and only the unfinished tail is
        // kept in pending.
        for (qsizetype end; (end = pending.indexOf('\n', from)) >= 0; from = end + 1) {
            QString bad;
            if (!parser.line(QByteArrayView(pending).sliced(from, end - from), &bad)) return refuse(EINVAL, bad);
        }
        pending.remove(0, from);
    }
    // Bytes after the last newline mean the file ends mid-line.
    if (!pending.isEmpty()) return refuse(EINVAL, QStringLiteral("el diario está incompleto"));
    QString bad;
    std::optional<Journal> j = parser.finish(&bad);
    if (!j) return refuse(EINVAL, bad);
    return j;
}

// True when text is the whole first journal, or a leading part of it, with or without
// "raiz-nueva"; an empty text matches the first candidate. For the header, "fase preparando" and
// then "raiz", the first candidate fails but the second matches, with *rootNew false because the
// text is not whole.
bool isFirstJournal(const QByteArray& text, bool* rootNew)
{
    Journal first;
    first.phase = Journal::Preparing;
    for (const bool made : {false, true}) {
        first.rootNew = made;
        const QByteArray whole = first.encode();
        if (text.size() <= whole.size() && whole.startsWith(text)) {
            *rootNew = made && text == whole;
            return true;
        }
    }
    return false;
}

}  // namespace tarvex::install
