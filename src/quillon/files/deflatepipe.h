#pragma once
// The data sources the zip class hands to libzip.
//
// FileDeflateSource deflates one file on several threads at once: the file is cut into
// blocks, each block is deflated on its own with the 32 KiB before it as dictionary and
// ends on a byte boundary (a sync flush; the last block finishes the stream), so that the
// blocks joined in order are one ordinary deflate stream. The CRC-32 of the file is computed
// from the same blocks as they are read. libzip receives the data already deflated and
// writes it as it comes. Memory is bounded by a few blocks per thread, whatever the size of
// the file.
//
// TextConvertSource streams a file while changing its line ends (LF to CR LF, or CR LF to
// LF); libzip deflates it.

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
    // Why reading failed, when it did (libzip only sees a read error).
    const QString& failure() const { return failure_; }

protected:
    virtual bool start() = 0;
    virtual zip_int64_t read(void* data, zip_uint64_t len) = 0;
    virtual void stop() = 0;
    virtual void fillStat(zip_stat_t* st) = 0;
    zip_int64_t fail(const QString& why, int zipErr, int sysErr);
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
    zip_error_t error_{};
    SourceObserver observer_;

public:
    void setObserver(SourceObserver o) { observer_ = std::move(o); }

private:
    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd);
};

class FileDeflateSource : public SourceBase {
public:
    FileDeflateSource(int level, int threads);
    ~FileDeflateSource() override;
    std::uint64_t compressedSize() const { return compDone_; }

    static constexpr std::size_t kBlock = 512 * 1024;
    static constexpr std::size_t kDict = 32 * 1024;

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
        std::uint32_t crc = 0;
        int err = 0;        // errno of a failed read
        bool shrank = false;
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
    bool workerFailed_ = false;
    std::size_t pos_ = 0;
    bool haveCurrent_ = false;
    std::uint64_t compDone_ = 0;
};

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
