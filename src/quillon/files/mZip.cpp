/*
 * Zip_Run hands one run to a ZipRunner, which adds files to a zip archive or deletes entries from
 * it through libzip. Specs are resolved and a password asked for on the caller's thread. The work
 * then runs on a worker thread that posts events, which the caller turns into cZip signals while
 * keeping its event loop alive. The archive is built in a part file beside the real one, a hard
 * link or copy of it when it exists. That file is flushed, checked entry by entry and renamed over
 * the archive; any failure removes it.
 */
#include "mZip.h"

#include "cZip.h"
#include "deflatepipe.h"
#include "filecopy.h"
#include "stop.h"
#include "zipcheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace quillon {
namespace {

using zipengine::FileDeflateSource;
using zipengine::SourceBase;
using zipengine::TextConvertSource;

QString nat(const QString& p) { return QDir::toNativeSeparators(p); }
// A CRC-32 as eight hexadecimal digits.
QString crcText(quint32 crc) { return QString::number(crc, 16).rightJustified(8, QLatin1Char('0')); }

kv::AppError zipError(qint32 code, const QString& text) { return kv::AppError(code, text, QStringLiteral("cZip")); }

// Reads the data of an entry back and inflates it, with the CRC-32 of the output computed on
// a second thread so that reading and checking overlap.
class CrcThread {
public:
    // Four 1 MiB buffers are allocated up front and reused in turn, so at most 4 MiB of output
    // waits for the CRC at any time. The thread starts at once and waits for the first submit.
    CrcThread() : buffers_(kRing), lens_(kRing, 0)
    {
        for (auto& b : buffers_) b.resize(kChunk);
        thread_ = std::thread([this] { loop(); });
    }
    ~CrcThread() { finish(); }
    static constexpr std::size_t kChunk = 1 << 20;
    static constexpr std::size_t kRing = 4;

    // The next buffer to fill (waits while all are queued).
    unsigned char* acquire()
    {
        std::unique_lock<std::mutex> lk(m_);
        // produced_ - consumed_ counts the buffers filled but not yet hashed. While that count is
        // under 4, slot produced_ % 4 is none of the slots still waiting or being hashed, so the
        // producer never writes into a buffer the thread is reading.
        cv_.wait(lk, [&] { return produced_ - consumed_ < kRing; });
        return buffers_[produced_ % kRing].data();
    }
    // After submit, the caller must not touch that buffer until acquire hands it out again. A
    // length of 0 adds nothing to the CRC.
    void submit(std::size_t len)
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            lens_[produced_ % kRing] = len;
            ++produced_;
        }
        cv_.notify_all();
    }
    // Waits for the queued buffers; returns the CRC-32 and byte count of all of them.
    std::pair<std::uint32_t, std::uint64_t> finish()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            closing_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return {crc_, total_};
    }

private:
    void loop()
    {
        // crc32(0, nullptr, 0) is zlib's starting value. The CRC of a buffer runs outside the
        // lock, so the producer can fill other buffers meanwhile.
        crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        for (;;) {
            std::size_t slot, len;
            {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [&] { return consumed_ < produced_ || closing_; });
                // This return is reached only when closing with every submitted buffer hashed, so
                // nothing that was queued is dropped.
                if (consumed_ == produced_) return;
                slot = consumed_ % kRing;
                len = lens_[slot];
            }
            crc_ = static_cast<std::uint32_t>(crc32(crc_, buffers_[slot].data(), static_cast<uInt>(len)));
            total_ += len;
            {
                std::lock_guard<std::mutex> lk(m_);
                ++consumed_;
            }
            cv_.notify_all();
        }
    }
    std::vector<std::vector<unsigned char>> buffers_;
    std::vector<std::size_t> lens_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t produced_ = 0, consumed_ = 0;
    bool closing_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t total_ = 0;
    std::thread thread_;
};

// zip_discard drops the archive without writing anything, so any exit that never reached a
// successful zip_close leaves the files as they were. Code that closes successfully sets za to
// null first.
struct ZipCloser {
    zip_t* za = nullptr;
    ~ZipCloser()
    {
        if (za) zip_discard(za);
    }
};
struct FileCloser {
    zip_file_t* f = nullptr;
    ~FileCloser()
    {
        if (f) zip_fclose(f);
    }
};

QString libzipText(zip_error_t* e) { return QString::fromLocal8Bit(zip_error_strerror(e)); }

// Opens an archive for reading, as libzip finds it consistent; nullptr with the reason.
zip_t* openConsistent(const QString& archive, QString* why)
{
    int err = 0;
    // ZIP_CHECKCONS asks libzip to check the archive's consistency while opening it. A failure's
    // libzip code is turned into its message text.
    zip_t* za = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        *why = libzipText(&e);
        zip_error_fini(&e);
    }
    return za;
}

bool hasWildcard(const QString& s)
{
    // "[" counts as a pattern character too. A spec containing any of the three is expanded with
    // collect, unless a file of exactly that name exists.
    return s.contains(QLatin1Char('*')) || s.contains(QLatin1Char('?')) || s.contains(QLatin1Char('['));
}

// Zip entry names always use "/".
QString entryName(const QString& path) { return QDir::fromNativeSeparators(path); }

}  // namespace

int Zip_Threads(int cap)
{
    // The count of CPUs this process may run on comes first, then the hardware count, with at
    // least 1. With 16 usable CPUs, cap 0 gives 16, cap 4 gives 4 and cap 32 gives 16.
    int cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    cores = std::max(1, cores);
    return cap > 0 ? std::min(cap, cores) : cores;
}

// A level outside 1..9, 0 included, falls back to kZipLevelDefault.
int Zip_Level(int level) { return level >= 1 && level <= 9 ? level : kZipLevelDefault; }

int Zip_DeflateLevel(int level)
{
    // Why these: mZip.h.
    static constexpr int kLibdeflate[] = {1, 2, 3, 4, 6, 7, 8, 10, 12};
    // Zip_Level keeps the index within 0..8: level 1 takes the first table value, 1, and level 9
    // the ninth, 12.
    return kLibdeflate[Zip_Level(level) - 1];
}

void Zip_Verify(const QString& archive, const QString& entry, quint64 size, quint32 crc, const QString& password)
{
    // Every mismatch throws cZip::ZE_TEST with the archive and the entry named. The directory's
    // size is compared first, and its CRC too when the entry is not encrypted. The data is then
    // read through libzip, and a CrcThread computes the CRC and length of the output for the final
    // comparison.
    auto fail = [&](const QString& why) {
        return zipError(cZip::ZE_TEST, QStringLiteral("La prueba del archivo zip %1 falló en %2: %3").arg(nat(archive), entry, why));
    };
    QString why;
    ZipCloser z;
    z.za = openConsistent(archive, &why);
    if (!z.za) throw fail(why);
    const zip_int64_t idx = zip_name_locate(z.za, entry.toUtf8().constData(), ZIP_FL_ENC_GUESS);
    if (idx < 0) throw fail(QStringLiteral("la entrada no está en el archivo"));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.za, static_cast<zip_uint64_t>(idx), 0, &st) != 0) throw fail(libzipText(zip_get_error(z.za)));
    if ((st.valid & ZIP_STAT_SIZE) && st.size != size)
        throw fail(QStringLiteral("el directorio dice %1 bytes y el archivo tiene %2").arg(QString::number(st.size), QString::number(size)));
    const bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    if (!encrypted && (st.valid & ZIP_STAT_CRC) && st.crc != crc)
        throw fail(QStringLiteral("el directorio dice CRC %1 y el archivo tiene %2").arg(crcText(quint32(st.crc)), crcText(quint32(crc))));

    CrcThread check;
    // An unencrypted deflated entry is read as its stored bytes (ZIP_FL_COMPRESSED) and inflated
    // below. Every other entry, whether stored, compressed otherwise or encrypted, is decoded by
    // libzip, with the password when one is given.
    const bool raw = !encrypted && (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE;
    FileCloser f;
    if (raw)
        f.f = zip_fopen_index(z.za, static_cast<zip_uint64_t>(idx), ZIP_FL_COMPRESSED);
    else
        f.f = zip_fopen_index_encrypted(z.za, static_cast<zip_uint64_t>(idx), 0,
                                        password.isEmpty() ? nullptr : password.toUtf8().constData());
    if (!f.f) throw fail(libzipText(zip_get_error(z.za)));

    std::vector<unsigned char> in(256 * 1024);
    if (raw) {
        // The stored data is inflated here, so that the stream itself is checked: it must end
        // exactly where the entry's data ends.
        z_stream zs{};
        // -MAX_WBITS selects raw deflate data without a zlib header, as the zip format stores it.
        // The End guard calls inflateEnd on every exit, throws included.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw fail(QStringLiteral("sin memoria"));
        struct End {
            z_stream* s;
            ~End() { inflateEnd(s); }
        } end{&zs};
        bool streamEnd = false;
        unsigned char* out = check.acquire();
        zs.next_out = out;
        zs.avail_out = CrcThread::kChunk;
        for (;;) {
            const zip_int64_t n = zip_fread(f.f, in.data(), in.size());
            if (n < 0) throw fail(libzipText(zip_file_get_error(f.f)));
            if (n == 0) break;
            if (streamEnd) throw fail(QStringLiteral("hay datos después del final del flujo comprimido"));
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(n);
            // Z_BUF_ERROR only means that no progress was possible with the current buffers, so it
            // is not a failure. Each full output buffer goes to the CRC thread and a fresh one is
            // taken; at the stream's end the partly filled one is submitted.
            while (zs.avail_in > 0 && !streamEnd) {
                const int r = inflate(&zs, Z_NO_FLUSH);
                if (r == Z_STREAM_END) streamEnd = true;
                else if (r != Z_OK && r != Z_BUF_ERROR) throw fail(QStringLiteral("datos comprimidos dañados"));
                if (zs.avail_out == 0 || streamEnd) {
                    check.submit(CrcThread::kChunk - zs.avail_out);
                    if (streamEnd) break;
                    out = check.acquire();
                    zs.next_out = out;
                    zs.avail_out = CrcThread::kChunk;
                }
            }
            // Input left over after the end of the stream, in this read or a later one, means the
            // stored data is longer than the deflate stream it holds.
            if (streamEnd && zs.avail_in > 0) throw fail(QStringLiteral("hay datos después del final del flujo comprimido"));
        }
        if (!streamEnd) throw fail(QStringLiteral("el flujo comprimido está incompleto"));
    } else {
        // libzip's decoded output is written straight into the CRC buffers, up to 1 MiB per read.
        for (;;) {
            unsigned char* out = check.acquire();
            const zip_int64_t n = zip_fread(f.f, out, CrcThread::kChunk);
            if (n < 0) throw fail(libzipText(zip_file_get_error(f.f)));
            if (n == 0) break;
            check.submit(static_cast<std::size_t>(n));
        }
    }
    // finish waits for the last buffers, so the comparisons cover every byte that was read.
    const auto [gotCrc, gotSize] = check.finish();
    if (gotSize != size) throw fail(QStringLiteral("se leyeron %1 bytes y el archivo tiene %2").arg(QString::number(gotSize), QString::number(size)));
    if (gotCrc != crc)
        throw fail(QStringLiteral("se leyó CRC %1 y el archivo tiene %2").arg(crcText(quint32(gotCrc)), crcText(quint32(crc))));
}

// Starts the write-out of the archive being written while the data still comes, so that the
// flush at the end finds little left to write. libzip writes the new archive under a name
// of its own beside the one it was given ("<name>.XXXXXX"); where it cannot be found the
// flush at the end simply does all the work.
class Writeback {
public:
    explicit Writeback(const QString& target) : target_(target) {}
    ~Writeback() { close(); }
    void advance(std::uint64_t written)
    {
        // Calls are cheap below the step. With kStep at 8 MiB, a call at 5 MiB does nothing and
        // one at 9 MiB starts a write-out, after which the next comes at 17 MiB. The search for
        // libzip's file runs once, at the first step.
        if (written < kicked_ + kStep) return;
        kicked_ = written;
        if (fd_ < 0 && !searched_) find();
        // SYNC_FILE_RANGE_WRITE over the whole file (length 0 means to its end) starts writing
        // dirty pages without waiting for them.
        if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    static constexpr std::uint64_t kStep = 8 << 20;
    void find()
    {
        searched_ = true;
        const QFileInfo fi(target_);
        const QString prefix = fi.fileName() + QLatin1Char('.');
        QStringList names;
        for (const QString& n : QDir(fi.absolutePath()).entryList(QDir::Files | QDir::Hidden))
            if (n.size() == prefix.size() + 6 && n.startsWith(prefix)) names << n;
        if (names.size() != 1) return;
        // The file is opened read-only, only for its descriptor; close() releases it, and the
        // destructor calls close as well.
        fd_ = ::open(QFile::encodeName(fi.absolutePath() + QLatin1Char('/') + names.first()).constData(), O_RDONLY | O_CLOEXEC);
    }
    QString target_;
    int fd_ = -1;
    bool searched_ = false;
    std::uint64_t kicked_ = 0;
};

// The check of an entry deflated in blocks, in the archive as written: its structure, then its
// stored bytes against the CRC-32s of the proven blocks; then libzip, as a reader of its own,
// must find the entry with the same CRC-32 and sizes in an archive it finds consistent.
void checkWritten(const QString& archive, const QString& shownName, const QString& entry, const FileDeflateSource& src)
{
    // The file checked is the part file, but failures name shownName, the real archive.
    auto fail = [&](const QString& why) {
        return zipError(cZip::ZE_TEST, QStringLiteral("La prueba del archivo zip %1 falló en %2: %3").arg(nat(shownName), entry, why));
    };
    const int fd = ::open(QFile::encodeName(archive).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(fileio::reason(errno));
    zipcheck::Expected expected;
    expected.name = entry.toUtf8();
    expected.crc = src.crc();
    expected.size = src.entrySize();
    expected.compSize = src.compressedSize();
    zipcheck::EntryLayout layout;
    // checkLayout locates the entry's headers and data against the expected name, CRC and sizes.
    // Only when that passes are the stored bytes checked span by span with the source's thread
    // count. The descriptor is closed before either result is acted on.
    QString why = zipcheck::checkLayout(fd, expected, &layout);
    if (why.isEmpty()) why = zipcheck::checkSpans(fd, layout.dataOffset, layout.compSize, src.spans(), src.threads());
    ::close(fd);
    if (!why.isEmpty()) throw fail(why);

    ZipCloser z;
    z.za = openConsistent(archive, &why);
    if (!z.za) throw fail(why);
    // ZIP_FL_ENC_RAW looks the name up as the exact UTF-8 bytes that were written, with no
    // conversion.
    const zip_int64_t idx = zip_name_locate(z.za, expected.name.constData(), ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_init(&st);
    if (idx < 0 || zip_stat_index(z.za, static_cast<zip_uint64_t>(idx), 0, &st) != 0)
        throw fail(QStringLiteral("libzip no encuentra la entrada"));
    // All four fields must be present and equal to the source's, and the method must be deflate;
    // any other answer from libzip fails the check.
    const zip_uint64_t want = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if ((st.valid & want) != want || st.size != expected.size || st.comp_size != expected.compSize ||
        st.crc != expected.crc || st.comp_method != ZIP_CM_DEFLATE)
        throw fail(QStringLiteral("libzip lee otros datos de la entrada"));
}

// One run of Zip or Delete.
class ZipRunner {
public:
    explicit ZipRunner(cZip& z) : z_(z) {}

    qint32 run(bool deleting)
    {
        // written_ and lastError_ are cleared first, so both describe only this run. Any
        // kv::AppError ends up in lastError_, is reported as a Progress line unless messageLevel_
        // is 1, and its number is returned; success returns ZE_OK.
        z_.written_.clear();
        z_.lastError_ = kv::AppError(0, QString());
        try {
            if (z_.zipFile_.trimmed().isEmpty()) throw zipError(cZip::ZE_PARMS, QStringLiteral("Falta el nombre del archivo zip"));
            archive_ = QFileInfo(z_.zipFile_).absoluteFilePath();
            // Relative specs resolve against basePath_, or against the current folder when it is
            // empty.
            base_ = z_.basePath_.isEmpty() ? QDir::currentPath() : QFileInfo(z_.basePath_).absoluteFilePath();
            if (!deleting) {
                // Resolving and asking for the password happen on the caller's thread, before the
                // worker starts, so their signals reach handlers on that thread. Only the archive
                // work itself runs on the worker.
                resolve();
                if (z_.encrypt_) askPassword();
            }
            runOnWorker([&] { deleting ? deleteWork() : zipWork(); });
        } catch (const kv::AppError& e) {
            z_.lastError_ = e;
            if (z_.messageLevel_ != 1) emit z_.Progress(1, QStringLiteral("zip error: %1").arg(e.description()));
            return static_cast<qint32>(e.number());
        }
        return cZip::ZE_OK;
    }

private:
    struct Item {
        QString path;   // absolute
        QString entry;  // name in the archive
        bool directory = false;
    };
    // drain decides what is shown. Percent always goes to FilePercent. FileStart always queries
    // for cancellation. Summary lines show at every message level but 1, while Step and FileStart
    // lines show only at levels other than 1 and 2.
    enum class Kind { Step, Summary, FileStart, Percent };
    struct Event {
        Kind kind;
        QString text;
        int percent = 0;
    };

    // ---- specs ----------------------------------------------------------------------------

    QString entryFor(const QString& absPath, bool directory) const
    {
        // Without folder names only the file name is stored. With them, the path is made relative
        // to base_, and a path outside base_ is kept absolute with its leading separators
        // stripped. With base /data, "/data/a/b.bak" gives "a/b.bak" and "/other/x.bak" gives
        // "other/x.bak".
        QString name;
        if (!z_.storeFolderNames_) {
            name = QFileInfo(absPath).fileName();
        } else {
            const QString rel = QDir(base_).relativeFilePath(absPath);
            name = rel.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(rel) ? absPath : rel;
            while (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\'))) name.remove(0, 1);
#ifdef Q_OS_WIN
            if (name.size() > 1 && name.at(1) == QLatin1Char(':')) name.remove(0, 2);
#endif
        }
        name = entryName(name);
        // A folder entry always ends in "/", which is how the zip format marks folders.
        if (directory && !name.endsWith(QLatin1Char('/'))) name += QLatin1Char('/');
        return name;
    }

    void addItem(const QString& absPath, bool directory)
    {
        const QString entry = entryFor(absPath, directory);
        // Duplicates are decided on the entry name, so two paths giving the same name, which is
        // possible without folder names, keep only the first. Empty names and "/" are dropped.
        if (entry.isEmpty() || entry == QLatin1String("/") || seen_.contains(entry)) return;
        seen_.insert(entry);
        items_.append(Item{absPath, entry, directory});
    }

    // Folder entries for every folder between the base and the file, when they are stored.
    void addParents(const QString& absFile)
    {
        if (!z_.storeDirectories_ || !z_.storeFolderNames_) return;
        QStringList chain;
        QString dir = QFileInfo(absFile).absolutePath();
        // The walk goes up from the file's folder while it is still below base_. With base /data,
        // the file /data/a/b/c.bak yields "a/" and then "a/b/", parents before children.
        while (dir.startsWith(base_ + QLatin1Char('/')) && dir != base_) {
            chain.prepend(dir);
            dir = QFileInfo(dir).absolutePath();
        }
        for (const QString& d : chain) addItem(d, true);
    }

    void collect(const QString& folder, const QString& pattern, bool recurse)
    {
        // Only files are listed here; a folder met while recursing gets its entry only through
        // addParents.
        QDir::Filters filters = QDir::Files | QDir::NoDotAndDotDot;
        if (z_.includeSystemAndHidden_) filters |= QDir::Hidden | QDir::System;
        QDirIterator it(folder, QStringList{pattern}, filters,
                        recurse ? QDirIterator::Subdirectories : QDirIterator::NoIteratorFlags);
        QStringList found;
        while (it.hasNext()) found << it.next();
        // Sorting gives a fixed entry order, whatever order the file system lists in.
        std::sort(found.begin(), found.end());
        for (const QString& f : found) {
            addParents(f);
            addItem(QFileInfo(f).absoluteFilePath(), false);
        }
    }

    void resolve()
    {
        auto absolute = [&](const QString& fileSpec) {
            return QDir::cleanPath(QDir::isAbsolutePath(fileSpec) ? fileSpec : QDir(base_).filePath(fileSpec));
        };
        for (const QString& raw : z_.fileSpecs_) {
            // Blanks around a file spec are dropped, unless a file is named with them.
            const QString fileSpec = QFileInfo(absolute(raw)).isFile() ? raw : raw.trimmed();
            if (fileSpec.isEmpty()) continue;
            const QString full = absolute(fileSpec);
            const qsizetype before = items_.size();
            const QFileInfo fi(full);
            // A name that exists is taken as it is, even when it holds pattern characters
            // (a database called "Ventas[2026]" gives such a backup file).
            if (fi.isFile()) {
                addItem(fi.absoluteFilePath(), false);
            } else if (hasWildcard(fi.fileName())) {
                collect(fi.absolutePath(), fi.fileName(), z_.recurseSubDirs_);
            } else if (fi.isDir()) {
                if (z_.storeDirectories_) addItem(fi.absoluteFilePath(), true);
                if (z_.recurseSubDirs_) collect(fi.absoluteFilePath(), QStringLiteral("*"), true);
            } else {
                unmatched_ << fileSpec;
            }
            // A spec that added no new item is reported once as not matched. That covers a pattern
            // without matches, an empty folder, and a file already added by an earlier spec.
            if (items_.size() == before && !unmatched_.contains(fileSpec)) unmatched_ << fileSpec;
        }
        for (const QString& s : unmatched_)
            if (z_.messageLevel_ != 1) emit z_.Progress(1, QStringLiteral("zip warning: name not matched: %1").arg(s));
        // Unmatched specs are only warnings while something else was found. With no item at all
        // the run fails with ZE_NONE, naming the unmatched specs when there are any.
        if (items_.isEmpty())
            throw zipError(cZip::ZE_NONE, unmatched_.isEmpty()
                                              ? QStringLiteral("No hay nada que comprimir")
                                              : QStringLiteral("No se encontró %1").arg(nat(unmatched_.join(QLatin1String(", ")))));
    }

    void askPassword()
    {
        // The handlers answer through the references pw and cancel. An empty answer fails the same
        // way as a cancellation, with ZE_ABORT.
        QString pw;
        bool cancel = false;
        emit z_.PasswordRequest(pw, cancel);
        if (cancel || pw.isEmpty()) throw zipError(cZip::ZE_ABORT, QStringLiteral("No se dio la contraseña del archivo zip"));
        password_ = pw;
    }

    // ---- the worker and the caller's thread -----------------------------------------------

    void post(Kind kind, const QString& text, int percent = 0)
    {
        {
            // post runs on the worker. The event is queued under m_, and the caller's wait in
            // runOnWorker is woken.
            std::lock_guard<std::mutex> lk(m_);
            events_.push_back(Event{kind, text, percent});
        }
        cv_.notify_all();
    }

    void drain()
    {
        // The queue is swapped out under the lock and the signals are emitted with the lock
        // released, so a slow handler never blocks the worker's post.
        std::deque<Event> batch;
        {
            std::lock_guard<std::mutex> lk(m_);
            batch.swap(events_);
        }
        for (const Event& e : batch) {
            if (e.kind == Kind::Percent) {
                emit z_.FilePercent(e.text, e.percent);
                continue;
            }
            if (e.kind == Kind::FileStart) {
                QString message = e.text;
                bool cancel = false;
                // A cancel answer reaches the worker through cancelled_, which libzip polls
                // through cancelCallback. The archive being written is then abandoned at libzip's
                // next check.
                emit z_.QueryCancel(message, cancel);
                if (cancel) cancelled_ = true;
            }
            const int level = z_.messageLevel_;
            if (level == 1) continue;
            if (level == 2 && e.kind != Kind::Summary) continue;
            emit z_.Progress(1, e.text);
        }
    }

    template <class F>
    void runOnWorker(F work)
    {
        // failure and done live in this frame, and the thread is joined before they go out of
        // scope. Any std::exception other than kv::AppError becomes ZE_LOGIC.
        std::optional<kv::AppError> failure;
        bool done = false;
        std::thread t([&] {
            try {
                work();
            } catch (const kv::AppError& e) {
                failure = e;
            } catch (const std::exception& e) {
                failure = zipError(cZip::ZE_LOGIC, QString::fromLocal8Bit(e.what()));
            }
            {
                std::lock_guard<std::mutex> lk(m_);
                done = true;
            }
            cv_.notify_all();
        });
        // The caller's loop emits what the worker posted, lets the application process events for
        // up to 50 ms, then waits at most 100 ms for more. It ends only when the worker is done
        // and the queue is empty; a last drain after the join empties the queue again.
        for (;;) {
            drain();
            if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::unique_lock<std::mutex> lk(m_);
            if (done && events_.empty()) break;
            cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return done || !events_.empty(); });
        }
        t.join();
        drain();
        if (failure) throw *failure;
    }

    // ---- zip ------------------------------------------------------------------------------

    // A program asked to stop cancels the archive being written too.
    static int cancelCallback(zip_t*, void* state)
    {
        // A return of 1 makes libzip stop. zip_close then fails with ZIP_ER_CANCELLED, which
        // closeFailure turns into ZE_ABORT.
        return static_cast<ZipRunner*>(state)->cancelled_.load() || kv::stopRequested() ? 1 : 0;
    }

    kv::AppError closeFailure(zip_t* za, const std::vector<std::pair<Item, std::unique_ptr<SourceBase>>>& added)
    {
        // A source's own failure wins, the first one in added order: a failed proof gives ZE_TEST,
        // an engine failure ZE_MEM, and anything else ZE_READ. Only when no source failed is
        // libzip's error mapped, using the errno's reason text when the error carries a system
        // error.
        for (const auto& [item, src] : added) {
            if (src->failure().isEmpty()) continue;
            switch (src->failureKind()) {
            case SourceBase::Failure::Proof:
                return zipError(cZip::ZE_TEST, QStringLiteral("La prueba del archivo zip %1 falló en %2: %3")
                                                   .arg(nat(archive_), item.entry, src->failure()));
            case SourceBase::Failure::Engine:
                return zipError(cZip::ZE_MEM, QStringLiteral("No se pudo comprimir %1: %2").arg(nat(item.path), src->failure()));
            default:
                return zipError(cZip::ZE_READ, QStringLiteral("No se pudo leer %1: %2").arg(nat(item.path), src->failure()));
            }
        }
        zip_error_t* e = zip_get_error(za);
        const int code = zip_error_code_zip(e);
        const int sys = zip_error_code_system(e);
        const QString why = sys && zip_error_system_type(e) == ZIP_ET_SYS ? fileio::reason(sys) : libzipText(e);
        switch (code) {
        case ZIP_ER_CANCELLED: return zipError(cZip::ZE_ABORT, QStringLiteral("Compresión cancelada"));
        case ZIP_ER_MEMORY: return zipError(cZip::ZE_MEM, QStringLiteral("Sin memoria para comprimir"));
        case ZIP_ER_TMPOPEN: return zipError(cZip::ZE_TEMP, QStringLiteral("No se pudo crear el archivo temporal junto a %1: %2").arg(nat(archive_), why));
        default: return zipError(cZip::ZE_WRITE, QStringLiteral("No se pudo escribir el archivo zip %1: %2").arg(nat(archive_), why));
        }
    }

    // A temporary archive beside the real one: a copy of it when it exists, else empty.
    QString prepareTemp(bool* existing)
    {
        QString why;
        // createPartFile notes the name in the journal. The empty file is then unlinked and the
        // same name reused for the hard link, so a run that is killed still leaves only journaled
        // names. A link that cannot be made falls back to a cached copy, and a new archive starts
        // from the empty part file.
        const QString tmp = fileio::createPartFile(archive_, &why);
        if (tmp.isEmpty())
            throw zipError(cZip::ZE_TEMP, QStringLiteral("No se pudo crear el archivo temporal junto a %1: %2").arg(nat(archive_), why));
        *existing = QFileInfo(archive_).isFile();
        // libzip never writes into the archive it opened: it writes a new file and renames it
        // over the name it was given. So a second name (a hard link) for the existing archive is
        // enough for a starting point, and the archive itself is never touched; where links are
        // not possible the archive is copied.
        if (*existing) {
            const QByteArray t = QFile::encodeName(tmp);
            ::unlink(t.constData());
            if (::link(QFile::encodeName(archive_).constData(), t.constData()) == 0) return tmp;
        }
        if (*existing && !fileio::copyFile(archive_, tmp, fileio::Durability::Cached, {}, &why)) {
            ::unlink(QFile::encodeName(tmp).constData());
            throw zipError(cZip::ZE_TEMP, QStringLiteral("No se pudo copiar %1 a un archivo temporal: %2").arg(nat(archive_), why));
        }
        return tmp;
    }

    zip_t* openTemp(const QString& tmp, bool existing)
    {
        int err = 0;
        // An existing archive is opened as it is (flags 0); a new one is created over the empty
        // part file with ZIP_TRUNCATE. An open failure on an existing archive is reported as
        // ZE_FORM, naming the real archive.
        zip_t* za = zip_open(QFile::encodeName(tmp).constData(), existing ? 0 : ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!za) {
            zip_error_t e;
            zip_error_init_with_code(&e, err);
            const QString why = libzipText(&e);
            zip_error_fini(&e);
            throw zipError(existing ? cZip::ZE_FORM : cZip::ZE_TEMP,
                           QStringLiteral("No se pudo abrir el archivo zip %1: %2").arg(nat(existing ? archive_ : tmp), why));
        }
        // this is the cancel callback's state, so the runner must outlive the zip_t; the ZipCloser
        // in zipWork and deleteWork ensures it does.
        zip_register_cancel_callback_with_state(za, &ZipRunner::cancelCallback, nullptr, this);
        return za;
    }

    // Puts the temporary archive's data on disk: a write error that the system reports only
    // when the data is flushed ends the step here.
    void flushTemp(const QString& tmp)
    {
        QString why;
        // A test hook may supply an errno, which is then reported as a flush failure without
        // syncing.
        const int injected = zipengine::testHooks().flushError ? zipengine::testHooks().flushError() : 0;
        if (injected) why = fileio::reason(injected);
        if (!why.isEmpty() || !fileio::syncFile(tmp, &why))
            throw zipError(cZip::ZE_WRITE, QStringLiteral("No se pudo escribir el archivo zip %1: %2").arg(nat(archive_), why));
    }

    void rename(const QString& tmp)
    {
        QString why;
        if (!fileio::renameOver(tmp, archive_, &why))
            throw zipError(cZip::ZE_CREAT, QStringLiteral("No se pudo poner en su lugar el archivo zip %1: %2").arg(nat(archive_), why));
    }

    void putInPlace(const QString& tmp)
    {
        // Only the delete uses putInPlace; zipWork flushes before its checks and renames only
        // after they pass.
        flushTemp(tmp);
        rename(tmp);
    }

    // Whether an existing entry keeps its data (update and freshen compare modification times
    // at the two-second precision of the zip format).
    bool keepExisting(zip_t* za, const Item& item, bool* skipNew)
    {
        *skipNew = false;
        // Without update or freshen, every item is written. With freshen, an item absent from the
        // archive is skipped through skipNew; with update alone it is added. An entry that cannot
        // be statted, or has no time, is replaced.
        if (!z_.updateOnlyIfNewer_ && !z_.freshenFiles_) return false;
        const zip_int64_t idx = zip_name_locate(za, item.entry.toUtf8().constData(), ZIP_FL_ENC_GUESS);
        if (idx < 0) {
            *skipNew = z_.freshenFiles_;
            return false;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_MTIME)) return false;
        // The file time is rounded down to an even second, as zip times are. A file modified at
        // second 1001 counts as 1000, and an entry stamped 1000 or later keeps its data.
        const qint64 fileTime = QFileInfo(item.path).lastModified().toSecsSinceEpoch() & ~qint64(1);
        return fileTime <= static_cast<qint64>(st.mtime);
    }

    void zipWork()
    {
        bool existing = false;
        const QString tmp = prepareTemp(&existing);
        // On every failure below, the part file is removed and written_ cleared, so a failed run
        // leaves neither the file nor a list of entries.
        try {
            ZipCloser z;
            z.za = openTemp(tmp, existing);
            Writeback writeback(tmp);
            std::vector<std::pair<Item, std::unique_ptr<SourceBase>>> added;
            // AES-256 is used when this libzip can encrypt with it, otherwise the traditional
            // PKWARE scheme; either is applied only with a password.
            const zip_uint16_t method =
                zip_encryption_method_supported(ZIP_EM_AES_256, 1) ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
            bool changed = false;
            for (const Item& item : items_) {
                const QByteArray name = item.entry.toUtf8();
                if (item.directory) {
                    // A folder entry already in the archive is left as it is and does not count as
                    // a change.
                    if (zip_name_locate(z.za, name.constData(), ZIP_FL_ENC_GUESS) < 0) {
                        if (zip_dir_add(z.za, name.constData(), ZIP_FL_ENC_UTF_8) < 0)
                            throw zipError(cZip::ZE_WRITE, libzipText(zip_get_error(z.za)));
                        changed = true;
                    }
                    continue;
                }
                bool skipNew = false;
                if (keepExisting(z.za, item, &skipNew) || skipNew) continue;
                std::unique_ptr<SourceBase> src;
                // Line-end conversion takes precedence and leaves the compression to libzip at
                // Zip_Level. Otherwise FileDeflateSource deflates the file with the mapped level
                // and thread count.
                if (z_.convertCRLFToLF_)
                    src = std::make_unique<TextConvertSource>(TextConvertSource::Mode::CrLfToLf);
                else if (z_.convertLFToCRLF_)
                    src = std::make_unique<TextConvertSource>(TextConvertSource::Mode::LfToCrLf);
                else
                    src = std::make_unique<FileDeflateSource>(Zip_DeflateLevel(z_.level_), Zip_Threads(z_.threads_));
                QString why;
                if (!src->openFile(item.path, &why))
                    throw zipError(cZip::ZE_OPEN, QStringLiteral("No se pudo abrir %1: %2").arg(nat(item.path), why));
                SourceBase* s = src.get();
                const QString shown = item.entry;
                // quarter and percent are shared by the copies of the callback, which outlive this
                // iteration. s stays valid because added keeps the source alive to the end.
                auto quarter = std::make_shared<int>(0);
                auto percent = std::make_shared<int>(-1);
                s->setObserver(zipengine::SourceObserver{
                    [this, shown] { post(Kind::FileStart, QStringLiteral("  adding: %1").arg(shown)); },
                    [this, shown, s, quarter, percent, &writeback](std::uint64_t done, std::uint64_t total) {
                        // This callback runs on the worker as the source's data goes to libzip.
                        // For a block-deflated source, the compressed byte count drives Writeback.
                        if (auto* d = dynamic_cast<FileDeflateSource*>(s)) writeback.advance(d->compressedSize());
                        const int pct = s->complete() || !total ? 100 : static_cast<int>(done * 100 / total);
                        if (pct != *percent) {
                            *percent = pct;
                            post(Kind::Percent, shown, pct);
                        }
                        if (s->complete()) {
                            auto* d = dynamic_cast<FileDeflateSource*>(s);
                            if (d && s->entrySize() > 0) {
                                // For example, 1000 bytes compressed to 250 give "deflated 75%"; a
                                // result larger than the input shows 0.
                                const qint64 saved = 100 - static_cast<qint64>(d->compressedSize() * 100 / s->entrySize());
                                post(Kind::Summary, QStringLiteral("  adding: %1 (deflated %2%)").arg(shown, QString::number(qMax<qint64>(0, saved))));
                            } else {
                                post(Kind::Summary, QStringLiteral("  adding: %1 (%2 bytes)").arg(shown, QString::number(s->entrySize())));
                            }
                            return;
                        }
                        // For example, 600 of 1000 bytes gives q = 2 and a "50%" line. 0% and 100%
                        // never appear as steps; the summary takes the place of the last one.
                        const int q = total ? static_cast<int>(done * 4 / total) : 4;
                        if (q > *quarter && q < 4) {
                            *quarter = q;
                            post(Kind::Step, QStringLiteral("%1: %2%").arg(shown, QString::number(q * 25)));
                        }
                    }});
                zip_source_t* zs = src->makeSource(z.za);
                if (!zs) throw zipError(cZip::ZE_MEM, libzipText(zip_get_error(z.za)));
                // ZIP_FL_OVERWRITE replaces an entry of the same name. When the add fails, the
                // source is still this code's to free.
                const zip_int64_t idx = zip_file_add(z.za, name.constData(), zs, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
                if (idx < 0) {
                    zip_source_free(zs);
                    throw zipError(cZip::ZE_WRITE, libzipText(zip_get_error(z.za)));
                }
                // Sources that convert line ends give libzip plain data, which libzip is told to
                // deflate at the zip level.
                if (dynamic_cast<TextConvertSource*>(s))
                    zip_set_file_compression(z.za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                                             static_cast<zip_uint32_t>(Zip_Level(z_.level_)));
                if (!password_.isEmpty() &&
                    zip_file_set_encryption(z.za, static_cast<zip_uint64_t>(idx), method, password_.toUtf8().constData()) < 0)
                    throw zipError(cZip::ZE_PARMS, libzipText(zip_get_error(z.za)));
                added.emplace_back(item, std::move(src));
                changed = true;
            }
            // With nothing added, the part file is removed and the archive stays untouched: a
            // success with an empty written_.
            if (!changed) {
                ::unlink(QFile::encodeName(tmp).constData());
                return;
            }
            // zip_close is where libzip reads the sources and writes the new archive, so a failure
            // there is explained from the sources first. z.za is cleared after a successful close
            // so that ZipCloser does not discard a handle libzip has already freed.
            if (zip_close(z.za) != 0) throw closeFailure(z.za, added);
            z.za = nullptr;
            writeback.close();
            flushTemp(tmp);
            if (zipengine::testHooks().afterWrite) zipengine::testHooks().afterWrite(tmp);
            // Every added entry is proven on the flushed part file before the archive is replaced.
            // Block-deflated entries without a password get the structural check and record their
            // worker count. Converted and encrypted entries are read back through Zip_Verify with
            // the password and record 0.
            for (const auto& [item, src] : added) {
                if (!src->complete())
                    throw zipError(cZip::ZE_READ, QStringLiteral("No se leyó completo %1").arg(nat(item.path)));
                auto* deflated = dynamic_cast<const FileDeflateSource*>(src.get());
                int threads = 0;
                if (deflated && password_.isEmpty()) {
                    checkWritten(tmp, archive_, item.entry, *deflated);
                    threads = deflated->workers();
                } else {
                    Zip_Verify(tmp, item.entry, src->entrySize(), src->crc(), password_);
                }
                post(Kind::Step, QStringLiteral("  testing: %1   OK").arg(item.entry));
                z_.written_.append(cZip::Written{item.entry, src->entrySize(), src->crc(), threads});
            }
            // The part file replaces the archive only after every check has passed; renameOver
            // also flushes the folder entry.
            rename(tmp);
        } catch (...) {
            ::unlink(QFile::encodeName(tmp).constData());
            z_.written_.clear();
            throw;
        }
    }

    // ---- delete ---------------------------------------------------------------------------

    void deleteWork()
    {
        // Deleting from a missing archive fails with ZE_OPEN before any part file is made.
        if (!QFileInfo(archive_).isFile())
            throw zipError(cZip::ZE_OPEN, QStringLiteral("No existe el archivo zip %1").arg(nat(archive_)));
        bool existing = false;
        const QString tmp = prepareTemp(&existing);
        try {
            ZipCloser z;
            z.za = openTemp(tmp, true);
            QList<QRegularExpression> patterns;
            for (const QString& raw : z_.fileSpecs_) {
                // Specs are compared in zip form with "/", trimmed and ignoring case; empty ones
                // are skipped.
                const QString fileSpec = entryName(raw.trimmed());
                if (fileSpec.isEmpty()) continue;
                patterns << QRegularExpression(QRegularExpression::wildcardToRegularExpression(
                                                   fileSpec, QRegularExpression::UnanchoredWildcardConversion),
                                               QRegularExpression::CaseInsensitiveOption);
            }
            int removed = 0;
            const zip_int64_t n = zip_get_num_entries(z.za, 0);
            for (zip_int64_t i = 0; i < n; ++i) {
                const char* nm = zip_get_name(z.za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
                if (!nm) continue;
                const QString name = QString::fromUtf8(nm);
                for (const auto& re : patterns) {
                    const auto m = re.match(name);
                    // A match counts only when it covers the whole name. So "db*.bak" removes
                    // "DB1.BAK" but not "DB1.BAK.OLD", whose match is only 7 of its 11 characters.
                    if (m.hasMatch() && m.capturedLength() == name.size()) {
                        zip_delete(z.za, static_cast<zip_uint64_t>(i));
                        post(Kind::Summary, QStringLiteral("deleting: %1").arg(name));
                        ++removed;
                        break;
                    }
                }
            }
            // When no entry matches, the run fails with ZE_NONE and the part file is removed,
            // leaving the archive unchanged.
            if (removed == 0) throw zipError(cZip::ZE_NONE, QStringLiteral("Ninguna entrada de %1 coincide").arg(nat(archive_)));
            if (zip_close(z.za) != 0) throw closeFailure(z.za, {});
            z.za = nullptr;
            // The part file still exists when entries remain; it is then flushed and renamed over
            // the archive.
            if (QFileInfo::exists(tmp)) {
                putInPlace(tmp);
            } else {
                // libzip removes an archive left without entries; so does the delete.
                QString why;
                if (::unlink(QFile::encodeName(archive_).constData()) != 0)
                    throw zipError(cZip::ZE_CREAT, QStringLiteral("No se pudo borrar %1: %2").arg(nat(archive_), fileio::reason(errno)));
            }
        } catch (...) {
            ::unlink(QFile::encodeName(tmp).constData());
            throw;
        }
    }

    cZip& z_;
    QString archive_;
    QString base_;
    QString password_;
    QList<Item> items_;
    // seen_ holds the entry names already in items_, for addItem's duplicate test.
    QSet<QString> seen_;
    QStringList unmatched_;
    // m_ and cv_ guard both events_ and the worker's done flag, and the same cv_ wakes the caller
    // for either.
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    // cancelled_ is set by drain on the caller's thread and read by cancelCallback on the worker,
    // hence atomic.
    std::atomic<bool> cancelled_{false};
};

qint32 Zip_Run(cZip& zip, bool deleting)
{
    // Each call uses a fresh runner, so items, seen names and the password never carry over from
    // one run to the next.
    ZipRunner runner(zip);
    return runner.run(deleting);
}

}  // namespace quillon
