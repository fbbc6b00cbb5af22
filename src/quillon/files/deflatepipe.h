#pragma once
// The data sources the zip class hands to libzip.
//
// FileDeflateSource deflates one file on several threads at once. The file is cut into
// blocks of 1 MiB; each worker deflates its block on its own (libdeflate, at the level it is
// given: at 6 twice as fast as zlib at 6 and a little smaller) and then proves it: it inflates the
// block again with zlib, exactly as the bytes will be stored, and compares every byte with
// the block it read. The block is made to end on a byte boundary after a non-final deflate
// block (the last block of the file ends the stream), so that the blocks joined in order are
// one ordinary deflate stream: an inflater that reaches a block's start is in the state the
// worker's inflater started from (byte aligned, between deflate blocks), and since a block
// never refers to data before its start, each block inflates alone to exactly its part of
// the file. The CRC-32 of the file is combined from the blocks' CRC-32s; the CRC-32 of each
// stretch of stored bytes is kept, so that the file written can be read back and compared
// cheaply, in parallel, without inflating it again. libzip receives the data already deflated
// and writes it as it comes. Memory is bounded by a few blocks per thread, whatever the size
// of the file.
//
// TextConvertSource streams a file while changing its line ends (LF to CR LF, or CR LF to
// LF); libzip deflates it.

#include "zipcheck.h"

#include <QString>

#include <zip.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon::zipengine {

// What a source tells its observer: reading began, `done` bytes of the file are in the
// archive, or the file is complete.
struct SourceObserver {
    std::function<void()> opened;
    std::function<void(std::uint64_t done, std::uint64_t total)> advanced;
};

// Common state of both sources: the file, its CRC-32 and size as read, and a failure text.
class SourceBase {
public:
    virtual ~SourceBase();
    // Opens the file. Returns false with the reason.
    bool openFile(const QString& path, QString* error);
    // A libzip source that reads from this object; libzip owns the returned source, this
    // object must outlive the archive it was added to.
    zip_source_t* makeSource(zip_t* za);

    std::uint64_t fileSize() const { return fileSize_; }
    std::uint64_t bytesRead() const { return done_; }
    // The entry's data as written to the archive: its CRC-32 and size.
    std::uint32_t crc() const { return crc_; }
    std::uint64_t entrySize() const { return entrySize_; }
    bool complete() const { return complete_; }
    // Why reading failed, when it did (libzip only sees a read error), and what failed.
    const QString& failure() const { return failure_; }
    enum class Failure { None, Read, Proof, Engine };
    Failure failureKind() const { return failureKind_; }

protected:
    virtual bool start() = 0;
    virtual zip_int64_t read(void* data, zip_uint64_t len) = 0;
    virtual void stop() = 0;
    virtual void fillStat(zip_stat_t* st) = 0;
    zip_int64_t fail(const QString& why, int zipErr, int sysErr, Failure kind = Failure::Read);
    bool checkUnchanged();

    int fd_ = -1;
    QString path_;
    std::uint64_t fileSize_ = 0;
    std::int64_t mtime_ = 0;
    unsigned mode_ = 0644;
    std::uint64_t done_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t entrySize_ = 0;
    bool complete_ = false;
    QString failure_;
    Failure failureKind_ = Failure::None;
    zip_error_t error_{};
    SourceObserver observer_;

public:
    void setObserver(SourceObserver o) { observer_ = std::move(o); }

private:
    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd);
};

class FileDeflateSource : public SourceBase {
public:
    // threads: the number of deflate workers (at least 1).
    FileDeflateSource(int level, int threads);
    ~FileDeflateSource() override;
    std::uint64_t compressedSize() const { return compDone_; }
    int threads() const { return threadCount_; }
    // The workers the last run started (no more than there are blocks).
    int workers() const { return workers_; }

    // Stretches of the entry's stored data (offsets from the start of the data) and the
    // CRC-32 of their bytes, as proven by the workers; together they cover the data exactly.
    using Span = zipcheck::Span;
    const std::vector<Span>& spans() const { return spans_; }

    static constexpr std::size_t kBlock = 1024 * 1024;
    // Stored bytes per span: enough spans for every thread to read a share of a large file.
    static constexpr std::uint64_t kSpan = 16 * 1024 * 1024;

protected:
    bool start() override;
    zip_int64_t read(void* data, zip_uint64_t len) override;
    void stop() override;
    void fillStat(zip_stat_t* st) override;

private:
    struct Slot {
        std::vector<unsigned char> out;
        std::size_t outLen = 0;
        std::size_t inLen = 0;
        std::uint32_t crc = 0;     // of the file's bytes
        std::uint32_t outCrc = 0;  // of the stored bytes
        int err = 0;               // errno of a failed read
        bool shrank = false;
        QString proof;             // why the block failed its proof
        bool engine = false;       // the compressor could not be made
        bool ready = false;
    };
    void worker();

    int level_;
    int threadCount_;
    std::vector<Slot> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t blockCount_ = 0;
    std::uint64_t nextClaim_ = 0;
    std::uint64_t nextConsume_ = 0;
    bool stopping_ = false;
    std::size_t pos_ = 0;
    bool haveCurrent_ = false;
    std::uint64_t compDone_ = 0;
    std::vector<Span> spans_;
    int workers_ = 0;
};

// The proof of one deflated block, as a worker makes it. `data` holds `size` bytes that
// deflate `expected` (`expectedLen` bytes) as a stream of its own; `capacity` leaves room for
// 5 more bytes. Unless `last`, the final-block bit of its deflate blocks is cleared and the
// block is closed with an empty stored block, so that it ends byte aligned between two deflate
// blocks; `size` then says the new length. Every step is made on the bytes as they will be
// stored and checked by inflating them (zlib, raw, Z_BLOCK): the output must equal
// `expected` byte for byte, no distance may reach before the block's start, and the block
// must end exactly at its last byte, at a block boundary (the end of the stream when `last`).
// Returns an empty text, or why the proof failed.
QString proveBlock(unsigned char* data, std::size_t& size, std::size_t capacity, const unsigned char* expected,
                   std::size_t expectedLen, bool last);

// Seams for the tests of the failure paths; empty in the program.
struct TestHooks {
    // Called by a worker on a deflated block before its proof (to damage it).
    std::function<void(std::uint64_t block, unsigned char* data, std::size_t size)> afterDeflate;
    // A worker whose compressor cannot be made for this block, when it returns true.
    std::function<bool(std::uint64_t block)> engineFails;
    // An errno that the flush of the written archive reports, when it returns one.
    std::function<int()> flushError;
    // Called with the written archive once it is flushed, before it is checked (to damage it).
    std::function<void(const QString& archive)> afterWrite;
};
TestHooks& testHooks();

class TextConvertSource : public SourceBase {
public:
    enum class Mode { LfToCrLf, CrLfToLf };
    explicit TextConvertSource(Mode mode) : mode_(mode) {}

protected:
    bool start() override;
    zip_int64_t read(void* data, zip_uint64_t len) override;
    void stop() override {}
    void fillStat(zip_stat_t* st) override;

private:
    Mode mode_;
    std::vector<char> in_;
    std::vector<char> out_;
    std::size_t outPos_ = 0;
    bool eof_ = false;
    bool pendingCr_ = false;   // CR LF to LF: a CR at the end of the last read
    bool lastWasCr_ = false;   // LF to CR LF: the last byte written was a CR
    std::uint64_t outSize_ = 0;
};

}  // namespace quillon::zipengine
