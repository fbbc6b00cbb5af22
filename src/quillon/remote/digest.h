#pragma once
// The digests an off-site copy is proven with: SHA-256 and MD5, whichever the remote computes,
// of a local file (read once for both) or of bytes as they stream in (a download).

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>

namespace quillon {

enum class DigestKind { Sha256, Md5 };

// rclone's name of the hash ("sha256", "md5").
QString digestName(DigestKind kind);

// A digest computed over bytes fed in parts.
class StreamDigest {
public:
    explicit StreamDigest(DigestKind kind);
    ~StreamDigest();
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    void add(QByteArrayView bytes);
    // Lower-case hex; the digest cannot be fed afterwards.
    QString finish();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// What one read of a local file gives.
struct LocalDigests {
    qint64 size = -1;
    QString sha256;   // lower-case hex, when asked for
    QString md5;      // likewise
    QString error;    // empty when the file was read whole; else why not, in Spanish
};

// Reads the file once (never through a link at its name, only a regular file) and computes the
// digests asked for. `keepGoing` is asked between blocks; when it says no the read ends with an
// error.
LocalDigests localDigests(const QString& path, bool sha256, bool md5, const std::function<bool()>& keepGoing = {});

}  // namespace quillon
