#pragma once
// A job's remote (the setting Remoto: an rclone path such as "oficina-s3:backups/orbelix" or
// "nas-sftp:/copias") and what the backup run does there through rclone:
//   - upload an archive to <Remoto>/<its name>: to a temporary name, proven there (the remote's
//     own hash, SHA-256 else MD5, against the local file's, else its size, plus a download of it
//     compared by SHA-256 when asked), then renamed by the remote itself, so that no partial or
//     unproven file is ever under the final name (a backend known to have no rename of its own,
//     features(), gets the file under its final name directly);
//   - list the remote folder, delete one file of it;
//   - the window's "Probar": list, write a small file, read its size back, delete it.
// Every operation is bounded by a deadline and by the program's stop request (rclone.h); each
// reports how it ended and, when it failed, one Spanish line with rclone's own words. A deadline
// left out is none; rclone's own time-outs (RcloneSettings) still bound every wait on the network.
// (A QDeadlineTimer made with {} has already passed.)

#include "digest.h"
#include "rclone.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quillon {

// How a remote copy was proven, as the history's "remoto_verificacion" names it.
enum class RemoteProof {
    Hash,      // the remote's hash equals the local file's
    Download,  // downloaded again, its SHA-256 equals the local file's
    Size       // only its size: the remote offers no hash
};
QString remoteProofText(RemoteProof proof);  // "hash", "descarga", "tamano"

// A file in the remote folder.
struct RemoteFile {
    QString name;
    qint64 size = -1;
    QDateTime modified;  // as the remote keeps it (rclone sets it to the local file's where it can)
};

// What the backend offers for proof and for a safe upload.
struct RemoteFeatures {
    std::optional<DigestKind> hash;  // SHA-256 where offered, else MD5; none when it has neither
    bool slowHash = false;           // the remote reads the whole file to hash it (SFTP)
    bool renames = false;            // a server-side move or copy
};

// How an operation on the remote ended.
struct RemoteOutcome {
    RcloneEnd end = RcloneEnd::Ok;
    QString error;  // when it failed: one Spanish line, rclone's own words at its end
    bool ok() const { return end == RcloneEnd::Ok; }
};

struct UploadOptions {
    QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever);  // the whole upload (EsperaRemoto)
    bool downloadWhenNoHash = false;  // VerifRemoto=2: a remote without hash is proven by a download
    // The archive's SHA-256 as its proof recorded it (the history's), when known: the copy is
    // proven against it, so that an archive damaged since its proof is never proven there; a
    // remote that gives SHA-256 then needs no local read at all.
    QString sha256;
    std::function<void(qint64 done, qint64 total)> progress;
};

struct UploadResult {
    RemoteOutcome outcome;  // Ok only when the file is under its final name and proven there
    QString remotePath;     // <Remoto>/<name>
    RemoteProof proof = RemoteProof::Size;
    QString digest;         // the hash that matched: the remote's, or the downloaded copy's SHA-256
    QStringList notes;      // lines for the log: how it was proven, what was deleted or left behind
};

struct RemoteListing {
    RemoteOutcome outcome;
    bool folderMissing = false;  // the folder does not exist (yet): no files, and not a failure
    QList<RemoteFile> files;     // files only, not folders
};

struct RemoteStat {
    RemoteOutcome outcome;
    qint64 size = -1;
    QString sha256;  // lower-case hex, when asked for and the remote has it for the file
    QString md5;     // likewise
    QDateTime modified;
};

struct ProbeResult {
    bool ok = false;
    QStringList lines;  // in Spanish, what was checked and what failed
};

class Remote {
public:
    // The file name a temporary upload goes to: never one of the job's own names.
    static QString temporaryName(const QString& name) { return name + QStringLiteral(".quillon-parcial"); }

    Remote(QString remote, RcloneSettings settings);

    // Whether a Remoto setting is usable: "" when it is, else why not, in Spanish. Accepted: a
    // remote of rclone's configuration ("name:path") or an absolute local folder; refused: a
    // remote with parameters in the path (":sftp,pass=…:" or "name,key=value:"), which would put
    // what should be in the configuration (credentials) on the command line, and anything rclone
    // could take for a flag.
    static QString checkRemote(const QString& remote);
    // Whether a file name may be used in the remote folder: "" when it may.
    static QString checkName(const QString& name);

    const QString& remote() const { return remote_; }
    const Rclone& rclone() const { return rclone_; }
    // <Remoto>/<name>.
    QString pathOf(const QString& name) const;

    // What the backend offers; asked of rclone once per Remote. An upload does without it (the
    // proof asks for both hashes, the remote's rename stands for itself), unless it is known.
    std::optional<RemoteFeatures> features(QDeadlineTimer deadline, RemoteOutcome* outcome);

    // Uploads the local file to <Remoto>/<name> and proves it there (see the top of this file).
    UploadResult upload(const QString& localPath, const QString& name, const UploadOptions& options);
    // The files of the remote folder (not of its subfolders).
    RemoteListing list(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // One file's size and, when asked, its SHA-256 and MD5 where the remote has them.
    RemoteStat stat(const QString& name, bool hashes, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // Downloads the file and compares its bytes (their SHA-256 and count) with the expected ones.
    RemoteOutcome compareByDownload(const QString& name, const QString& sha256, qint64 size, QDeadlineTimer deadline,
                                    const std::function<void(qint64, qint64)>& progress = {});
    // Deletes one file of the remote folder.
    RemoteOutcome remove(const QString& name, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    // The window's "Probar": lists the remote, writes a small test file, reads its size back and
    // deletes it; says in Spanish what worked and what failed.
    ProbeResult probe(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

private:
    RemoteOutcome invalid() const;
    RemoteOutcome outcomeOf(const RcloneResult& r, const QString& what) const;
    // Proves the file at `name` against the local file; fills the result's proof or outcome.
    void prove(const QString& name, const QString& local, qint64 size, const UploadOptions& options, UploadResult& u);
    // Deletes what a failed upload left at `name`, unless the upload was stopped or out of time.
    void discard(const QString& name, bool temporary, const UploadOptions& options, UploadResult& u);

    QString remote_;
    QString invalid_;  // why the remote is not usable; empty when it is
    Rclone rclone_;
    std::optional<RemoteFeatures> features_;
};

}  // namespace quillon
