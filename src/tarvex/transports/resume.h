#pragma once
// Downloads that resume. A package whose download is cut (the connection lost, a server silent
// for EsperaRed seconds, a termination signal, "Salir") keeps what arrived in the run's
// temporary file "Temp.<file>", and beside it a small record of the program's own,
// "Temp.<file>.reanudar": the package, where it comes from, what the server said of the file
// (an ETag or Last-Modified over HTTP, the listing's size and date over FTP), the whole length the
// server gave, and the list's SHA-256 of the package. The next download of that package goes on
// from the end of the temporary file: Http and Http2 ask for "Range: bytes=N-" with "If-Range"
// (a 206 is appended once its Content-Range fits; a 200 is the whole file again, written from the
// start), Ftp sends REST N when the listing still shows the same file.
//
// Nothing of an earlier run is trusted without proof: a record or temporary file that is a link,
// not a regular file or a file with other names (hard links), a record that does not parse, that names another package, source or
// hash, or a temporary file not shorter than the whole: the download starts from zero. Deletes
// touch only the temporary file and record of the run's own download, by name, never through a
// link nor a second name of another file (those are left as they are), and each one is logged.

#include "transport.h"

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

namespace tarvex::resume {

// The record kept beside a temporary file.
QString recordPath(const QString& tempPath);

struct Record {
    QString file;          // the package, e.g. "PROG.EXE.13.ZIP"
    QString source;        // the HTTP address, or "ftp://<server>/<folder>/<NAME>"
    QByteArray validator;  // Http: the ETag or Last-Modified the server gave; Ftp: the listing's size and date
    qint64 total = 0;      // the whole length the server gave
    QString sha256;        // the list's hash of the package, empty when it gives none
};

// The record as it is stored, and read back: nothing when the text is not a whole record
// (its first line, every field once, nothing else, a validator of visible characters, a length
// above zero).
QByteArray format(const Record& r);
std::optional<Record> parse(const QByteArray& text);

// The size of the file at path when it is a regular file with no other name (not a link, not a
// second name of another file), else -1.
qint64 regularSize(const QString& path);

// The validator of an HTTP answer for If-Range: its ETag when that is a strong one, else its
// Last-Modified; empty when it gives neither (the download cannot resume).
QByteArray validatorOf(const QByteArray& etag, const QByteArray& lastModified);
// The header lines (each ended by CR LF) that ask a server to go on from `from`.
QByteArray rangeHeaders(qint64 from, const QByteArray& validator);
// Why the Content-Range of a 206 does not continue a download at `from` of a file of `total`
// bytes ("bytes <from>-<total-1>/<total>"); empty when it does.
QString contentRangeProblem(const QByteArray& contentRange, qint64 from, qint64 total);
// The validator of a file of an FTP listing: its size and date.
QByteArray ftpValidator(qint64 size, const QDateTime& date);

// The partial download of the run's current package, from its start to its end.
class Partial {
public:
    using Log = std::function<void(const QString&)>;
    explicit Partial(Log log) : log_(std::move(log)) {}

    // A new download of d.file into d.tempPath. When it may resume (d.resumable), what an
    // earlier run left is looked at: one that can be continued sets d.resumeFrom, d.validator and
    // d.resumeTotal and logs "Reanudando <file> desde <bytes>"; anything else left there is
    // deleted (logged) and the download starts from zero.
    void begin(Download& d, const QString& source, const QString& sha256);
    // The body of the answer starts at `from` (0: the whole file) with what the server says of
    // the file; called by the transport (TransportHost::bodyStarts). (0, empty, 0): the server
    // will not continue the file (416): nothing of it is kept.
    void bodyStarts(qint64 from, const QByteArray& validator, qint64 total);
    // The download was cut: the temporary file and its record are kept when the next run can go
    // on from them (logged), else both are deleted.
    void cut();
    // The whole body has arrived: why it is not the length the server gave (empty when it is,
    // or when the server gave none).
    QString lengthProblem() const;
    // The whole file failed its checks: when it is this download's and went on from an earlier
    // run, it is deleted (named in the log) and true is returned; false leaves it to the caller.
    bool drop(const QString& tempPath);
    // The download is over (the file put in place or thrown away): its record goes.
    void end();
    // Whether the current download may be kept for a resume.
    bool active() const { return active_; }
    // The names (temporary files and records) that this run kept for the next one: the clean-up
    // of temporary files leaves them.
    const QSet<QString>& kept() const { return kept_; }
    void clearKept() { kept_.clear(); }

private:
    // Leaves the temporary file and its record for the next run, and says so.
    void keep(qint64 size);
    void remove(const QString& path);

    Log log_;
    bool pending_ = false;   // begun, and neither cut nor ended yet
    bool active_ = false;
    Record record_;          // the current download's (validator and total once the body starts)
    QString tempPath_;
    bool answered_ = false;  // the server's answer gave a validator and a length
    bool started_ = false;   // a body started (bodyStarts) in this download
    qint64 resumedFrom_ = 0; // what an earlier run left, when this download goes on from it
    QSet<QString> kept_;
};

}  // namespace tarvex::resume
