/*
 * Turns files into libzip sources whose data is produced by the program. SourceBase opens the
 * file, keeps its size, time and mode, and answers libzip's callback by passing OPEN, READ, CLOSE
 * and STAT on to the subclass's start, read, stop and fillStat. FileDeflateSource cuts the file
 * into kBlock pieces that worker threads deflate with libdeflate into a ring of slots. Each piece
 * is proven by inflating it back against the bytes read and is patched so the pieces join into one
 * deflate stream, which read hands to libzip in order while it combines the CRCs.
 * TextConvertSource changes line endings while reading. Either source records only its first
 * failure.
 */
#include "deflatepipe.h"

#include "filecopy.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

namespace quillon::zipengine {
namespace {

// Reads exactly len bytes at off unless the file ends first; returns the bytes read or -errno.
ssize_t preadAll(int fd, unsigned char* buf, std::size_t len, std::uint64_t off)
{
    // got counts the bytes read so far; a short pread only moves the offset on and asks again for
    // the rest.
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(off + got));
        if (n < 0) {
            // An interrupted call is retried; any other error ends the read and is returned
            // negated.
            if (errno == EINTR) continue;
            return -errno;
        }
        // A zero read means the file ended early, so the caller gets fewer than len bytes and
        // reports that the file shrank.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Sizes from which the entry is announced as Zip64 before its data is written: libzip decides
// the form of the local header before the data, and a deflated file close to 4 GiB may grow
// past it.
constexpr std::uint64_t kAnnounceLimit = 0xF0000000ULL;

}  // namespace

SourceBase::~SourceBase()
{
    if (fd_ >= 0) ::close(fd_);
    zip_error_fini(&error_);
}

bool SourceBase::openFile(const QString& path, QString* error)
{
    // error_ is set up here, so openFile must succeed before makeSource hands this object to
    // libzip.
    zip_error_init(&error_);
    path_ = path;
    // O_CLOEXEC keeps the descriptor out of programs started later.
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        *error = fileio::reason(errno);
        return false;
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
        *error = fileio::reason(errno);
        return false;
    }
    // Only regular files pass, because fileSize_ must be the exact byte count that the blocks and
    // checkUnchanged rely on.
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("no es un archivo");
        return false;
    }
    fileSize_ = static_cast<std::uint64_t>(st.st_size);
    mtime_ = st.st_mtim.tv_sec;
    // Keeps the permission bits plus setuid, setgid and sticky; callback puts them in the entry's
    // external attributes.
    mode_ = st.st_mode & 07777;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// The object is passed as libzip's state, so it must outlive every use of the returned source.
zip_source_t* SourceBase::makeSource(zip_t* za) { return zip_source_function(za, &SourceBase::callback, this); }

// Only the first reason and kind are kept, while error_ takes the latest code. The return of -1
// lets callers return fail(...) straight to libzip.
zip_int64_t SourceBase::fail(const QString& why, int zipErr, int sysErr, Failure kind)
{
    if (failure_.isEmpty()) {
        failure_ = why;
        failureKind_ = kind;
    }
    zip_error_set(&error_, zipErr, sysErr);
    return -1;
}

// Only the size is compared with the one seen at open.
bool SourceBase::checkUnchanged()
{
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
        fail(fileio::reason(errno), ZIP_ER_READ, errno);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) != fileSize_) {
        fail(QStringLiteral("el archivo cambió de tamaño mientras se comprimía"), ZIP_ER_READ, EIO);
        return false;
    }
    return true;
}

zip_int64_t SourceBase::callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto* self = static_cast<SourceBase*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        if (self->observer_.opened) self->observer_.opened();
        // A start that fails gives libzip -1, and the reason is whatever fail recorded.
        return self->start() ? 0 : -1;
    case ZIP_SOURCE_READ:
        return self->read(data, len);
    case ZIP_SOURCE_CLOSE:
        self->stop();
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error_);
        if (!st) return -1;
        zip_stat_init(st);
        // Every source reports its time and no encryption; fillStat of the subclass adds the
        // method, sizes and CRC.
        st->valid |= ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
        st->mtime = static_cast<time_t>(self->mtime_);
        st->encryption_method = ZIP_EM_NONE;
        self->fillStat(st);
        return sizeof(*st);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto* a = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &self->error_);
        if (!a) return -1;
        a->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
        a->host_system = ZIP_OPSYS_UNIX;
        // The Unix mode goes in the top 16 bits with S_IFREG added. For example, mode 0644 becomes
        // 0100644, stored as 0x81A40000.
        a->external_file_attributes = (static_cast<zip_uint32_t>(S_IFREG | self->mode_) << 16);
        return sizeof(*a);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The list names the commands handled above, and -1 ends it.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
                                              ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
        // Any other command is refused with ZIP_ER_OPNOTSUPP.
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// ---------------------------------------------------------------------------------------------

TestHooks& testHooks()
{
    // One object for the process, read by every worker; tests set engineFails or afterDeflate
    // before zipping.
    static TestHooks hooks;
    return hooks;
}

namespace {

// Negative window bits make a raw inflater, with no zlib header or trailer, to match libdeflate's
// raw deflate output. ok is false when set-up failed.
struct Inflater {
    z_stream z{};
    bool ok = false;
    Inflater() { ok = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
    ~Inflater()
    {
        if (ok) inflateEnd(&z);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// Bits of the last byte taken from the input that the inflater holds, at a block boundary
// (fewer than 8 there).
int heldBits(const z_stream& z) { return z.data_type & 63; }
// Bit 128 of data_type is set when inflate with Z_BLOCK stopped at a block boundary; bit 64 marks
// the current block as the final one.
bool atBoundary(const z_stream& z) { return (z.data_type & 128) != 0; }
bool inFinalBlock(const z_stream& z) { return (z.data_type & 64) != 0; }

}  // namespace

QString proveBlock(unsigned char* data, std::size_t& size, std::size_t capacity, const unsigned char* expected,
                   std::size_t expectedLen, bool last)
{
    // thread_local gives each worker its own inflater and 64 KiB buffer, reused for every block it
    // proves.
    thread_local Inflater inf;
    thread_local std::vector<unsigned char> out(64 * 1024);
    if (!inf.ok) return QStringLiteral("sin memoria para la prueba del bloque");
    z_stream& z = inf.z;
    // Each piece is a complete deflate stream of its own, so the inflater starts fresh for every
    // block.
    if (inflateReset(&z) != Z_OK) return QStringLiteral("sin memoria para la prueba del bloque");
    std::size_t produced = 0;
    bool streamEnd = false;
    // Inflates what is left of the input; false (with the reason) when the output differs.
    QString why;
    // step inflates into out and checks each produced chunk against expected at offset produced,
    // so a mismatch is caught before the whole block is done.
    auto step = [&](int& r) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        r = inflate(&z, Z_BLOCK);
        const std::size_t got = out.size() - z.avail_out;
        if (got == 0) return true;
        // Output beyond the bytes read is a mismatch even when the prefix was equal.
        if (produced + got > expectedLen) {
            why = QStringLiteral("el bloque da más bytes de los que se leyeron");
            return false;
        }
        if (std::memcmp(out.data(), expected + produced, got) != 0) {
            why = QStringLiteral("el bloque no da los bytes que se leyeron");
            return false;
        }
        produced += got;
        return true;
    };
    auto corrupt = [&]() {
        return QStringLiteral("datos comprimidos no válidos: ") + QString::fromLatin1(z.msg ? z.msg : "");
    };

    // The first deflate block's header starts the block: a block that does not end the file
    // may not end the stream.
    if (!last && size > 0) data[0] = static_cast<unsigned char>(data[0] & ~1u);
    // The whole compressed piece is given at once, and inflate stops at each block boundary
    // because of Z_BLOCK.
    z.next_in = data;
    z.avail_in = static_cast<uInt>(size);
    for (;;) {
        int r = Z_OK;
        if (!step(r)) return why;
        // The end of the stream is acceptable only for the last piece; this is checked after the
        // loop.
        if (r == Z_STREAM_END) {
            streamEnd = true;
            break;
        }
        if (r == Z_MEM_ERROR) return QStringLiteral("sin memoria para la prueba del bloque");
        // Z_BUF_ERROR means no progress is possible with the input left, and the checks after the
        // loop decide.
        if (r == Z_BUF_ERROR) break;  // nothing more can be done with what is left
        if (r != Z_OK) return corrupt();
        if (!atBoundary(z)) continue;
        // At a boundary fewer than 8 bits may be held; more means the inflater is not where the
        // patching assumes.
        if (heldBits(z) >= 8) return QStringLiteral("estado inesperado del inflador");
        if (!last) {
            // The next deflate block's first bit says whether it is the final one: it is
            // cleared, in the stored bytes and in what the inflater already holds of them.
            const int held = heldBits(z);
            if (held > 0) {
                unsigned char& b = z.next_in[-1];
                // The next header bit is the lowest of the held top bits. For held 3 the mask is
                // 0x20, and bits 5 to 7 are then re-primed as b >> 5.
                const unsigned mask = 1u << (8 - held);
                if (b & mask) {
                    b = static_cast<unsigned char>(b & ~mask);
                    // The held bits are dropped and primed again from the patched byte, so the
                    // inflater reads the cleared bit.
                    inflatePrime(&z, -1, 0);
                    inflatePrime(&z, held, b >> (8 - held));
                }
            } else if (z.avail_in > 0) {
                z.next_in[0] = static_cast<unsigned char>(z.next_in[0] & ~1u);
            }
        }
        // Once the input is used up a block that goes on stops here: one more call would read
        // the padding bits as a block header. The last block is called on to end its stream.
        if (z.avail_in == 0 && !last) break;
    }

    // The last piece must end its stream exactly, with no stray input after it.
    if (last) {
        if (!streamEnd) return QStringLiteral("el flujo comprimido está incompleto");
        if (z.avail_in != 0) return QStringLiteral("hay datos después del final del flujo comprimido");
    } else {
        // A middle piece must stop at a boundary, outside a final block, with all its input used,
        // or it could not be followed by the next piece.
        if (streamEnd) return QStringLiteral("el bloque termina el flujo comprimido");
        if (z.avail_in != 0 || !atBoundary(z) || inFinalBlock(z) || heldBits(z) >= 8)
            return QStringLiteral("el bloque no termina entre dos bloques deflate");
        const int held = heldBits(z);
        if (held > 0) {
            // Close with an empty stored block: its 3 header bits (all 0) in the padding of the
            // last byte (spilling into one more byte when fewer than 3 are free), then the
            // byte-aligned lengths 0 and ~0.
            unsigned char& b = data[size - 1];
            // Keeps the low 8-held bits already used and zeroes the padding, which becomes BFINAL
            // 0 and BTYPE 00. For held 5 the mask is 0x07.
            b = static_cast<unsigned char>(b & ((1u << (8 - held)) - 1));
            inflatePrime(&z, -1, 0);
            inflatePrime(&z, held, 0);
            // With 3 or more free bits the header fits in this byte and 4 length bytes follow;
            // with held 2, for example, one header bit spills, so one more zero byte is added,
            // giving 5.
            const std::size_t add = held < 3 ? 5 : 4;
            // The worker reserves 5 bytes beyond the compressed data, so this holds whenever the
            // caller's capacity includes that margin.
            if (size + add > capacity) return QStringLiteral("no hay lugar para cerrar el bloque");
            unsigned char* t = data + size;
            if (held < 3) *t++ = 0;
            t[0] = 0;
            t[1] = 0;
            t[2] = 0xFF;
            t[3] = 0xFF;
            // The added bytes are inflated too, so the new end is proven to sit byte-aligned at a
            // boundary.
            z.next_in = data + size;
            z.avail_in = static_cast<uInt>(add);
            size += add;
            int r = Z_OK;
            if (!step(r)) return why;
            if (r != Z_OK) return corrupt();
            if (z.avail_in != 0 || !atBoundary(z) || inFinalBlock(z) || heldBits(z) != 0)
                return QStringLiteral("el bloque no termina entre dos bloques deflate");
        }
    }
    // An empty return means the piece gives exactly the bytes read.
    if (produced != expectedLen) return QStringLiteral("el bloque da menos bytes de los que se leyeron");
    return QString();
}

// At least one thread is used, even when 0 or a negative count is given.
FileDeflateSource::FileDeflateSource(int level, int threads) : level_(level), threadCount_(std::max(1, threads)) {}

FileDeflateSource::~FileDeflateSource() { stop(); }

bool FileDeflateSource::start()
{
    // Any workers from an earlier open are joined first, since stop sets stopping_, which is
    // cleared just after.
    stop();
    // An empty file still gets one block, of length 0, so a valid final deflate stream is written.
    // A file of 2.5 times kBlock gives 3 blocks.
    blockCount_ = std::max<std::uint64_t>(1, (fileSize_ + kBlock - 1) / kBlock);
    nextClaim_ = nextConsume_ = 0;
    stopping_ = false;
    haveCurrent_ = false;
    pos_ = 0;
    done_ = compDone_ = 0;
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    complete_ = false;
    spans_.clear();
    // Two blocks in the pipe per thread keep every thread busy while the writer catches up.
    slots_.clear();
    // With 4 threads the ring has 9 slots.
    slots_.resize(static_cast<std::size_t>(2 * threadCount_ + 1));
    // No more workers are started than there are blocks.
    const int n = static_cast<int>(std::min<std::uint64_t>(blockCount_, static_cast<std::uint64_t>(threadCount_)));
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { worker(); });
    workers_ = n;
    return true;
}

void FileDeflateSource::stop()
{
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // stopping_ is set under the mutex so a worker waiting in cv_.wait cannot miss it.
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void FileDeflateSource::worker()
{
    struct Compressor {
        libdeflate_compressor* c;
        ~Compressor()
        {
            if (c) libdeflate_free_compressor(c);
        }
    } comp{libdeflate_alloc_compressor(level_)};
    std::vector<unsigned char> in(kBlock);
    const std::size_t ring = slots_.size();
    const TestHooks& hooks = testHooks();
    for (;;) {
        std::uint64_t idx;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            // A block may be claimed only while it is fewer than ring ahead of the reader, so its
            // slot is not still waiting to be read. With ring 9 and nextConsume_ 3, blocks up to
            // 11 can be claimed.
            cv_.wait(lk, [&] { return stopping_ || nextClaim_ >= blockCount_ || nextClaim_ < nextConsume_ + ring; });
            if (stopping_ || nextClaim_ >= blockCount_) break;
            idx = nextClaim_++;
        }
        // The slot is filled outside the lock; the reader looks at it only after ready is set
        // under the mutex.
        Slot& s = slots_[idx % ring];
        s.err = 0;
        s.shrank = false;
        s.engine = false;
        s.proof.clear();
        s.outLen = 0;
        const std::uint64_t off = idx * kBlock;
        // The last block may be short. With fileSize_ = kBlock + 10, block 1 has length 10.
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, fileSize_ - std::min(off, fileSize_)));
        const bool last = idx + 1 == blockCount_;
        const ssize_t got = len ? preadAll(fd_, in.data(), len, off) : 0;
        s.err = got < 0 ? static_cast<int>(-got) : 0;
        // Fewer bytes than planned means the file shrank after open.
        s.shrank = got >= 0 && static_cast<std::size_t>(got) < len;
        if (!s.err && !s.shrank) {
            if (!comp.c || (hooks.engineFails && hooks.engineFails(idx))) {
                s.engine = true;
            } else {
                s.inLen = len;
                s.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, in.data(), len));
                // The 5 extra bytes are the room proveBlock needs to close a middle piece with an
                // empty stored block.
                const std::size_t capacity = libdeflate_deflate_compress_bound(comp.c, len) + 5;
                if (s.out.size() < capacity) s.out.resize(capacity);
                // Compressing into capacity - 5 keeps that room free; 0 means the output did not
                // fit.
                std::size_t n = libdeflate_deflate_compress(comp.c, in.data(), len, s.out.data(), capacity - 5);
                if (n == 0) {
                    s.proof = QStringLiteral("el bloque comprimido no cupo en su lugar");
                } else {
                    // Lets tests alter the compressed bytes before the proof.
                    if (hooks.afterDeflate) hooks.afterDeflate(idx, s.out.data(), n);
                    s.proof = proveBlock(s.out.data(), n, capacity, in.data(), len, last);
                    s.outLen = n;
                    // outCrc is the CRC of the compressed bytes, used for the spans.
                    if (s.proof.isEmpty()) s.outCrc = static_cast<std::uint32_t>(libdeflate_crc32(0, s.out.data(), n));
                }
            }
        }
        {
            std::lock_guard<std::mutex> lk(mutex_);
            s.ready = true;
        }
        cv_.notify_all();
    }
}

zip_int64_t FileDeflateSource::read(void* data, zip_uint64_t len)
{
    auto* dst = static_cast<unsigned char*>(data);
    zip_uint64_t copied = 0;
    const std::size_t ring = slots_.size();
    while (copied < len && nextConsume_ < blockCount_) {
        Slot& s = slots_[nextConsume_ % ring];
        if (!haveCurrent_) {
            {
                std::unique_lock<std::mutex> lk(mutex_);
                // Blocks are handed out strictly in order, so this waits for the next one even
                // when later blocks are ready.
                cv_.wait(lk, [&] { return s.ready; });
            }
            // Failures are checked in order: read error, shrink, engine, then proof, and each
            // carries its kind.
            if (s.err) return fail(fileio::reason(s.err), ZIP_ER_READ, s.err);
            if (s.shrank) return fail(QStringLiteral("el archivo cambió de tamaño mientras se comprimía"), ZIP_ER_READ, EIO);
            if (s.engine) return fail(QStringLiteral("no se pudo iniciar la compresión"), ZIP_ER_MEMORY, 0, Failure::Engine);
            if (!s.proof.isEmpty())
                return fail(QStringLiteral("bloque %1 (desde el byte %2): %3")
                                .arg(QString::number(nextConsume_ + 1), QString::number(nextConsume_ * kBlock), s.proof),
                            ZIP_ER_INTERNAL, 0, Failure::Proof);
            haveCurrent_ = true;
            pos_ = 0;
        }
        // Copies as much of the current block as fits in libzip's buffer; the rest is kept for the
        // next call through pos_.
        const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(len - copied, s.outLen - pos_));
        std::memcpy(dst + copied, s.out.data() + pos_, n);
        pos_ += n;
        copied += n;
        compDone_ += n;
        if (pos_ == s.outLen) {
            // crc32_combine adds this block's CRC over its inLen input bytes, giving the CRC of
            // the whole file without reading it again.
            crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.inLen)));
            done_ += s.inLen;
            // Blocks are grouped into spans of compressed output: a new span starts once the
            // current one reaches kSpan, at this block's offset in the stream.
            if (spans_.empty() || spans_.back().length >= kSpan)
                spans_.push_back(Span{compDone_ - s.outLen, 0, static_cast<std::uint32_t>(crc32(0, nullptr, 0))});
            Span& span = spans_.back();
            span.crc = static_cast<std::uint32_t>(crc32_combine(span.crc, s.outCrc, static_cast<z_off_t>(s.outLen)));
            span.length += s.outLen;
            haveCurrent_ = false;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                // The slot is freed and the reader moves on under the mutex; notify then wakes
                // workers waiting for room.
                s.ready = false;
                ++nextConsume_;
            }
            cv_.notify_all();
            // After the last block the size is checked again, and entry size and complete_ are set
            // for the next STAT.
            if (nextConsume_ == blockCount_) {
                if (!checkUnchanged()) return -1;
                entrySize_ = done_;
                complete_ = true;
            }
            if (observer_.advanced) observer_.advanced(done_, fileSize_);
        }
    }
    // Fewer than len bytes are returned only when the blocks run out.
    return static_cast<zip_int64_t>(copied);
}

void FileDeflateSource::fillStat(zip_stat_t* st)
{
    // The method is always reported as deflate.
    st->valid |= ZIP_STAT_COMP_METHOD;
    st->comp_method = ZIP_CM_DEFLATE;
    if (complete_) {
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
        st->size = entrySize_;
        st->crc = crc_;
        st->comp_size = compDone_;
    } else if (fileSize_ < kAnnounceLimit) {
        st->valid |= ZIP_STAT_SIZE;
        st->size = fileSize_;
    }
}

// ---------------------------------------------------------------------------------------------

bool TextConvertSource::start()
{
    // Rewinds so each open reads from byte 0; fail returns -1, so == 0 yields false.
    if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(fileio::reason(errno), ZIP_ER_SEEK, errno) == 0;
    in_.resize(256 * 1024);
    out_.clear();
    outPos_ = 0;
    eof_ = pendingCr_ = lastWasCr_ = false;
    done_ = outSize_ = 0;
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    complete_ = false;
    return true;
}

zip_int64_t TextConvertSource::read(void* data, zip_uint64_t len)
{
    auto* dst = static_cast<char*>(data);
    zip_uint64_t copied = 0;
    while (copied < len) {
        if (outPos_ == out_.size()) {
            if (eof_) break;
            out_.clear();
            outPos_ = 0;
            ssize_t n;
            do n = ::read(fd_, in_.data(), in_.size());
            while (n < 0 && errno == EINTR);
            if (n < 0) return fail(fileio::reason(errno), ZIP_ER_READ, errno);
            if (n == 0) {
                eof_ = true;
                // A CR held at the end of the file is written out.
                if (pendingCr_) out_.push_back('\r');
                pendingCr_ = false;
                if (!checkUnchanged()) return -1;
            }
            for (ssize_t i = 0; i < n; ++i) {
                const char c = in_[static_cast<std::size_t>(i)];
                if (mode_ == Mode::CrLfToLf) {
                    // A CR is held until the next byte, and pendingCr_ carries it across buffers;
                    // "a\r\nb\rc" becomes "a\nb\rc".
                    if (pendingCr_ && c != '\n') out_.push_back('\r');
                    pendingCr_ = c == '\r';
                    if (!pendingCr_) out_.push_back(c);
                } else {
                    // An LF not preceded by a CR gets one, and lastWasCr_ carries across buffers;
                    // "a\nb\r\n" becomes "a\r\nb\r\nb" without the final b, that is "a\r\nb\r\n".
                    if (c == '\n' && !lastWasCr_) out_.push_back('\r');
                    out_.push_back(c);
                    lastWasCr_ = c == '\r';
                }
            }
            // done_ counts input bytes for progress, while the CRC and outSize_ cover the
            // converted output.
            done_ += static_cast<std::uint64_t>(n);
            crc_ = static_cast<std::uint32_t>(
                crc32(crc_, reinterpret_cast<const Bytef*>(out_.data()), static_cast<uInt>(out_.size())));
            outSize_ += out_.size();
            if (eof_) {
                entrySize_ = outSize_;
                complete_ = true;
            }
            if (observer_.advanced) observer_.advanced(done_, fileSize_);
            // After a refill the loop copies from out_; at end of file with nothing left it stops.
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(len - copied, out_.size() - outPos_));
        std::memcpy(dst + copied, out_.data() + outPos_, n);
        outPos_ += n;
        copied += n;
    }
    return static_cast<zip_int64_t>(copied);
}

void TextConvertSource::fillStat(zip_stat_t* st)
{
    // The converted size is known only at the end; libzip then writes the entry as Zip64.
    if (complete_) {
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_CRC;
        st->size = entrySize_;
        st->crc = crc_;
    }
}

}  // namespace quillon::zipengine
