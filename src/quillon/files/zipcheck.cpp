/*
 * Checks a zip archive on disk against what was just written into it, using pread and never
 * inflating. checkLayout finds the end record at the file's tail, follows the Zip64 locator when
 * there is one, and walks the whole central directory to find the single entry with the expected
 * name. It then compares both the central and the local header (or data descriptor) with Expected,
 * and returns the entry's layout. checkSpans takes the data offset found there and reads the
 * stored bytes back span by span on a small thread pool, comparing CRC-32s. Both return an empty
 * text on success and a Spanish reason otherwise.
 */
#include "zipcheck.h"

#include "filecopy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::zipcheck {
namespace {

// Zip record signatures as u32 reads them little-endian: end record, Zip64 end record, Zip64
// locator, central header, local header and the optional data descriptor signature. k32 is the
// saturated 32-bit value that means the real number sits in a Zip64 field.
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kEocd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t k32 = 0xFFFFFFFFu;

// Little-endian readers of 2, 4 and 8 bytes; the caller must already have checked that the bytes
// lie inside its buffer.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Every check below throws one of these with its reason, and checkLayout's single catch turns it
// into the returned text, so no exception leaves this file.
class Failed {
public:
    explicit Failed(QString why) : why(std::move(why)) {}
    QString why;
};

// Reads exactly len bytes at off.
void readAt(int fd, std::uint64_t off, unsigned char* buf, std::size_t len)
{
    // pread may return fewer bytes than asked, so the loop resumes where it stopped. Each call
    // names its own offset, so the workers of checkSpans can share one fd without sharing a file
    // position.
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(off + got));
        // An interrupted call is retried; any other error carries the system's reason, and a zero
        // return (end of file before len bytes) means the file is shorter than its structure
        // claims.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failed(fileio::reason(errno));
        if (n == 0) throw Failed(QStringLiteral("el archivo termina antes de lo que dice su estructura"));
        got += static_cast<std::size_t>(n);
    }
}

// The zip64 extra field's values, in their order, for the fields that hold 0xFFFFFFFF.
void zip64Values(const unsigned char* extra, std::size_t extraLen, std::uint64_t* size, std::uint64_t* compSize,
                 std::uint64_t* offset)
{
    // Walks the extra field as id/length records; only the Zip64 record (id 1) is used. It holds
    // 8-byte values only for the fields that read 0xFFFFFFFF, in the fixed order size, compressed
    // size, offset, and a null pointer skips a field. Example: with only compSize saturated, the
    // record's first 8 bytes are the compressed size.
    std::size_t at = 0;
    while (at + 4 <= extraLen) {
        const std::uint16_t id = u16(extra + at);
        const std::uint16_t len = u16(extra + at + 2);
        if (at + 4 + len > extraLen) throw Failed(QStringLiteral("un campo extra sale de su cabecera"));
        if (id == 0x0001) {
            const unsigned char* p = extra + at + 4;
            std::size_t left = len;
            for (std::uint64_t* v : {size, compSize, offset}) {
                if (!v || *v != k32) continue;
                if (left < 8) throw Failed(QStringLiteral("el campo Zip64 está incompleto"));
                *v = u64(p);
                p += 8;
                left -= 8;
            }
            // Only the first Zip64 record is read; a later one is ignored.
            return;
        }
        at += 4 + len;
    }
    // Reached only when there is no Zip64 record: a field still saturated has no other source for
    // its value.
    for (std::uint64_t* v : {size, compSize, offset})
        if (v && *v == k32) throw Failed(QStringLiteral("falta el campo Zip64 de una entrada"));
}

}  // namespace

QString checkLayout(int fd, const Expected& expected, EntryLayout* layout)
{
    try {
        struct stat st{};
        if (::fstat(fd, &st) != 0) throw Failed(fileio::reason(errno));
        const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
        if (fileSize < 22) throw Failed(QStringLiteral("el archivo es demasiado corto"));

        // The end record: the last one whose comment reaches exactly the end of the file.
        const std::uint64_t tailLen = std::min<std::uint64_t>(fileSize, 22 + 65535);
        std::vector<unsigned char> tail(static_cast<std::size_t>(tailLen));
        readAt(fd, fileSize - tailLen, tail.data(), tail.size());
        // The scan runs backwards. A match needs the signature and also a comment length (offset
        // 20) that ends the record exactly at the end of the file, so signature bytes inside a
        // comment or inside data are passed over. Example: an archive without a comment matches at
        // tailLen - 22 on the first try.
        std::int64_t at = static_cast<std::int64_t>(tailLen) - 22;
        for (; at >= 0; --at) {
            const unsigned char* p = tail.data() + at;
            if (u32(p) == kEocdSig && static_cast<std::uint64_t>(at) + 22 + u16(p + 20) == tailLen) break;
        }
        if (at < 0) throw Failed(QStringLiteral("no se encontró el final del directorio central"));
        const std::uint64_t eocdPos = fileSize - tailLen + static_cast<std::uint64_t>(at);
        const unsigned char* e = tail.data() + at;
        // Offsets 4 and 6 are the disk numbers; an archive split over several disks is refused.
        if (u16(e + 4) != 0 || u16(e + 6) != 0) throw Failed(QStringLiteral("el archivo dice tener varios discos"));
        std::uint64_t entries = u16(e + 10);
        std::uint64_t cdSize = u32(e + 12);
        std::uint64_t cdOffset = u32(e + 16);
        // cdEnd is where the directory must stop: at the end record, or at the Zip64 record when
        // one sits in between.
        std::uint64_t cdEnd = eocdPos;

        // The Zip64 end record, when the locator stands before the end record.
        bool zip64 = false;
        // The locator is the 20 bytes right before the end record; its offset 8 gives where the
        // Zip64 end record starts.
        if (eocdPos >= 20) {
            unsigned char loc[20];
            readAt(fd, eocdPos - 20, loc, sizeof loc);
            if (u32(loc) == kLocator64Sig) {
                zip64 = true;
                const std::uint64_t recPos = u64(loc + 8);
                if (recPos + 56 > eocdPos - 20) throw Failed(QStringLiteral("el registro Zip64 está fuera de lugar"));
                unsigned char rec[56];
                readAt(fd, recPos, rec, sizeof rec);
                if (u32(rec) != kEocd64Sig) throw Failed(QStringLiteral("falta el registro Zip64 del final"));
                // Offset 4 holds the record's size without its first 12 bytes, so the record must
                // end exactly where the locator begins. This catches a locator that points
                // elsewhere.
                if (recPos + 12 + u64(rec + 4) != eocdPos - 20)
                    throw Failed(QStringLiteral("el registro Zip64 del final tiene otro tamaño"));
                entries = u64(rec + 32);
                cdSize = u64(rec + 40);
                cdOffset = u64(rec + 48);
                cdEnd = recPos;
            }
        }
        // A saturated count, size or offset with no Zip64 record means the real value is missing.
        if (!zip64 && (entries == 0xFFFF || cdSize == k32 || cdOffset == k32))
            throw Failed(QStringLiteral("falta el registro Zip64 del final"));
        // The directory must fill exactly the bytes up to cdEnd, with no gap and no overlap.
        if (cdOffset + cdSize != cdEnd) throw Failed(QStringLiteral("el directorio central no ocupa su lugar"));

        // The central directory, entry by entry.
        std::vector<unsigned char> cd(static_cast<std::size_t>(cdSize));
        if (!cd.empty()) readAt(fd, cdOffset, cd.data(), cd.size());
        std::size_t pos = 0;
        std::uint64_t count = 0;
        bool found = false;
        EntryLayout mine;
        // Each central header is 46 fixed bytes followed by name, extra field and comment. Both
        // parts are bounds-checked before any field is read.
        while (pos < cd.size()) {
            if (pos + 46 > cd.size() || u32(cd.data() + pos) != kCentralSig)
                throw Failed(QStringLiteral("el directorio central está dañado"));
            const unsigned char* c = cd.data() + pos;
            const std::size_t nameLen = u16(c + 28), extraLen = u16(c + 30), commentLen = u16(c + 32);
            if (pos + 46 + nameLen + extraLen + commentLen > cd.size())
                throw Failed(QStringLiteral("el directorio central está dañado"));
            EntryLayout ent;
            ent.flags = u16(c + 8);
            ent.method = u16(c + 10);
            ent.crc = u32(c + 16);
            ent.compSize = u32(c + 20);
            ent.size = u32(c + 24);
            ent.localOffset = u32(c + 42);
            ent.name = QByteArray(reinterpret_cast<const char*>(c + 46), static_cast<qsizetype>(nameLen));
            zip64Values(c + 46 + nameLen, extraLen, &ent.size, &ent.compSize, &ent.localOffset);
            // Every entry, not only the one checked, must start before the directory.
            if (ent.localOffset >= cdOffset) throw Failed(QStringLiteral("una entrada empieza fuera de los datos"));
            // Names are compared byte for byte as stored. A second header with the same name is
            // refused, because the entry to check would then be ambiguous.
            if (ent.name == expected.name) {
                if (found) throw Failed(QStringLiteral("la entrada está dos veces en el directorio central"));
                found = true;
                mine = ent;
            }
            ++count;
            pos += 46 + nameLen + extraLen + commentLen;
        }
        // The headers counted must match the end record's total, which catches a directory whose
        // size and count disagree.
        if (count != entries) throw Failed(QStringLiteral("el directorio central no tiene las entradas que dice"));
        if (!found) throw Failed(QStringLiteral("la entrada no está en el directorio central"));

        // One comparison serves both headers, and where names the failing one. Method 8 is
        // deflate, flag bit 0 marks encryption, and CRC-32, size and compressed size must equal
        // what was deflated.
        auto agree = [&](const char* where, std::uint16_t method, std::uint16_t flags, std::uint32_t crc,
                         std::uint64_t compSize, std::uint64_t size) {
            const QString w = QString::fromLatin1(where);
            if (method != 8) throw Failed(w + QStringLiteral(": la entrada no está comprimida con deflate"));
            if (flags & 1) throw Failed(w + QStringLiteral(": la entrada está cifrada"));
            if (crc != expected.crc) throw Failed(w + QStringLiteral(": el CRC no es el de los datos"));
            if (size != expected.size) throw Failed(w + QStringLiteral(": el tamaño no es el del archivo"));
            if (compSize != expected.compSize) throw Failed(w + QStringLiteral(": el tamaño comprimido no es el escrito"));
        };
        agree("directorio central", mine.method, mine.flags, mine.crc, mine.compSize, mine.size);

        // The local header, and the data descriptor when the header leaves the sizes to it.
        unsigned char lh[30];
        // The local header's own name and extra lengths decide where the data begins. They can
        // differ from the central header's extra length, so dataOffset is taken from here.
        readAt(fd, mine.localOffset, lh, sizeof lh);
        if (u32(lh) != kLocalSig) throw Failed(QStringLiteral("falta la cabecera local de la entrada"));
        const std::size_t nameLen = u16(lh + 26), extraLen = u16(lh + 28);
        std::vector<unsigned char> var(nameLen + extraLen);
        if (!var.empty()) readAt(fd, mine.localOffset + 30, var.data(), var.size());
        if (QByteArray(reinterpret_cast<const char*>(var.data()), static_cast<qsizetype>(nameLen)) != expected.name)
            throw Failed(QStringLiteral("la cabecera local tiene otro nombre"));
        mine.dataOffset = mine.localOffset + 30 + nameLen + extraLen;
        if (mine.dataOffset + mine.compSize > cdOffset) throw Failed(QStringLiteral("los datos de la entrada salen de su lugar"));
        const std::uint16_t localFlags = u16(lh + 6);
        std::uint32_t crc = u32(lh + 14);
        std::uint64_t compSize = u32(lh + 18), size = u32(lh + 22);
        // Flag bit 3 moves the true CRC and sizes into a descriptor after the data. The read is
        // clipped to the bytes left before the directory, and the signature is optional. The sizes
        // are 8 bytes wide only in a Zip64 archive or for a saturated size, and only when 20 bytes
        // remain. Example: a plain archive with 12 bytes left gives CRC, then two 4-byte sizes.
        if (localFlags & 8) {
            unsigned char dd[24];
            const std::uint64_t ddPos = mine.dataOffset + mine.compSize;
            const std::size_t ddLen = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof dd, cdOffset - ddPos));
            readAt(fd, ddPos, dd, ddLen);
            const std::size_t skip = ddLen >= 4 && u32(dd) == kDescriptorSig ? 4 : 0;
            const bool wide = ddLen >= skip + 20 && (zip64 || mine.compSize >= k32 || mine.size >= k32);
            if (ddLen < skip + (wide ? 20 : 12)) throw Failed(QStringLiteral("falta el descriptor de datos"));
            crc = u32(dd + skip);
            compSize = wide ? u64(dd + skip + 4) : u32(dd + skip + 4);
            size = wide ? u64(dd + skip + 12) : u32(dd + skip + 8);
        } else {
            // Without a descriptor the header's own fields count, with saturated sizes filled from
            // its Zip64 field; no offset is asked for.
            zip64Values(var.data() + nameLen, extraLen, &size, &compSize, nullptr);
        }
        agree("cabecera local", u16(lh + 8), localFlags, crc, compSize, size);
        // layout is written only on success, and checkSpans reads the data from its dataOffset.
        if (layout) *layout = mine;
        return QString();
    } catch (const Failed& f) {
        return f.why;
    }
}

QString checkSpans(int fd, std::uint64_t dataOffset, std::uint64_t compSize, const std::vector<Span>& spans, int threads)
{
    // The spans must follow one another from 0, without gap or overlap, and add up to compSize, so
    // every stored byte is read exactly once. Example: spans of 4, 4 and 2 at 0, 4 and 8 cover a
    // compSize of 10.
    std::uint64_t expectAt = 0;
    for (const Span& s : spans) {
        if (s.offset != expectAt) return QStringLiteral("los tramos de datos no son continuos");
        expectAt += s.length;
    }
    if (expectAt != compSize) return QStringLiteral("los tramos de datos no cubren la entrada");

    // Workers claim span indices from the atomic counter, so each span is read by one thread only.
    // why keeps the first failure under the mutex, and once it is set the other workers stop
    // claiming spans.
    std::atomic<std::size_t> next{0};
    std::mutex m;
    QString why;
    auto work = [&] {
        // Each worker owns a 1 MiB buffer. A longer span is read in pieces, and libdeflate_crc32
        // continues the running CRC from 0 across the pieces; for example, a 2.5 MiB span is read
        // as 1, 1 and 0.5 MiB.
        std::vector<unsigned char> buf(1 << 20);
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= spans.size()) return;
            {
                std::lock_guard<std::mutex> lk(m);
                if (!why.isEmpty()) return;
            }
            const Span& s = spans[i];
            std::uint32_t crc = 0;
            QString failure;
            try {
                for (std::uint64_t done = 0; done < s.length;) {
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), s.length - done));
                    readAt(fd, dataOffset + s.offset + done, buf.data(), n);
                    crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buf.data(), n));
                    done += n;
                }
                if (crc != s.crc)
                    failure = QStringLiteral("los bytes escritos desde el byte %1 de los datos no son los comprimidos")
                                  .arg(QString::number(s.offset));
            } catch (const Failed& f) {
                failure = f.why;
            }
            // Only the first failure is kept; the worker that failed stops at once and the others
            // stop at their next index.
            if (!failure.isEmpty()) {
                std::lock_guard<std::mutex> lk(m);
                if (why.isEmpty()) why = failure;
                return;
            }
        }
    };
    // At least one thread and no more than there are spans: threads 8 with 3 spans gives 3, and
    // threads 0 gives 1. The calling thread is one of them, and all the others are joined before
    // why is returned.
    const int n = static_cast<int>(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, threads)), 1, std::max<std::size_t>(1, spans.size())));
    std::vector<std::thread> pool;
    for (int i = 1; i < n; ++i) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    return why;
}

}  // namespace quillon::zipcheck
