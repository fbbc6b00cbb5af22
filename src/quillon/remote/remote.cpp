/*
 * Checks the remote setting and file names, then runs rclone through Rclone::run for each
 * operation on the remote: reading the backend's features, stat and listing in JSON, deleting,
 * streaming a download for comparison, uploading and probing. Every operation first checks
 * invalid_, the constructor's verdict on the setting, and each operation given a name checks it
 * with checkName before pathOf joins it to the remote. An upload goes to a temporary name when the
 * backend can rename, is proven by hash, by download or by size in prove, and is then moved to its
 * final name. After the copy, any failure calls discard to delete the unproven file.
 */
#include "remote.h"

#include "ownfile.h"
#include "stop.h"
#include "sysfile.h"
#include "textcodec.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cerrno>
#include <sys/stat.h>

namespace quillon {

namespace {

// A remote's name as rclone's configuration may give it.
const QRegularExpression& remoteNamePattern()
{
    // The first character may be a letter, digit, '_', '.', '+' or '@'; later ones may also be a
    // space or '-'. Because a name cannot start with '-', it is never read as a flag.
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.+@][A-Za-z0-9_.+@ -]*$"));
    return re;
}

// The longest file name most file systems and object stores take.
constexpr qsizetype kMaxName = 255;

// How long a clean-up after a failed upload may take at most, within the upload's own deadline.
constexpr qint64 kDiscardMs = 120000;

// Returns whichever is earlier: deadline a, or a new timer ms milliseconds from now. A Forever a
// is always replaced. With a due in 10 minutes and ms = 120000, the result is due in 2 minutes;
// with a due in 30 seconds, a is kept.
QDeadlineTimer sooner(QDeadlineTimer a, qint64 ms)
{
    const QDeadlineTimer b(ms);
    return a.isForever() || b.deadline() < a.deadline() ? b : a;
}

// rclone's ModTime as UTC. It is a null QDateTime when the field is absent or not ISO with
// milliseconds.
QDateTime timeOf(const QJsonObject& o)
{
    QDateTime t = QDateTime::fromString(o.value(QLatin1String("ModTime")).toString(), Qt::ISODateWithMs);
    return t.isValid() ? t.toUTC() : QDateTime();
}

// Looks the hash up in rclone's "Hashes" object under digestName(kind), trimmed and lowercased so
// that it compares with local hex. It is empty when the remote gave none.
QString hashOf(const QJsonObject& o, DigestKind kind)
{
    return o.value(QLatin1String("Hashes")).toObject().value(digestName(kind)).toString().trimmed().toLower();
}

// Names and paths go through kv::printable in its path form before they appear in any message.
QString shown(const QString& text) { return kv::printable(text, kv::kPrintablePath); }

}  // namespace

// Size, and any value the switch does not name, gives "tamano".
QString remoteProofText(RemoteProof proof)
{
    switch (proof) {
    case RemoteProof::Hash: return QStringLiteral("hash");
    case RemoteProof::Download: return QStringLiteral("descarga");
    case RemoteProof::Size: break;
    }
    return QStringLiteral("tamano");
}

// The setting is checked once, here; invalid_ keeps the Spanish reason, and an empty value means
// the setting is usable.
Remote::Remote(QString remote, RcloneSettings settings)
    : remote_(remote.trimmed()), invalid_(checkRemote(remote_)), rclone_(std::move(settings))
{
}

// Empty return means accepted. "b2:bucket/dir" is accepted: the colon at 2 comes before any slash,
// and the name "b2" matches the pattern. "/srv/copias" is accepted as an absolute folder.
// "dir/a:b" is refused, because its slash comes first and it does not start with '/'.
QString Remote::checkRemote(const QString& remote)
{
    const QString r = remote.trimmed();
    if (r.isEmpty()) return QStringLiteral("No hay remoto: el ajuste Remoto está vacío");
    if (kv::hasControlChars(r)) return QStringLiteral("El ajuste Remoto tiene caracteres de control: valor dañado");
    // Shown without what a parameter in it may hold (a password).
    const QString inPath = QStringLiteral("El remoto «%1» lleva parámetros en la ruta: defínalo con rclone config (donde "
                                          "quedan sus credenciales) y use su nombre, «nombre:ruta»")
                               .arg(Rclone::scrub(r));
    // A leading ':' is rclone's on-the-fly remote, whose parameters (credentials among them) would
    // sit in the setting itself.
    if (r.startsWith(QLatin1Char(':'))) return inPath;
    if (r.startsWith(QLatin1Char('-'))) return QStringLiteral("El remoto «%1» no puede empezar por «-»").arg(Rclone::scrub(r));
    const qsizetype colon = r.indexOf(QLatin1Char(':'));
    const qsizetype slash = r.indexOf(QLatin1Char('/'));
    // The part before the first colon is a remote's name only when no slash precedes that colon; a
    // ',' or '=' in it marks connection-string parameters.
    if (colon > 0 && (slash < 0 || colon < slash)) {
        const QString name = r.left(colon);
        if (name.contains(QLatin1Char(',')) || name.contains(QLatin1Char('='))) return inPath;
        if (!remoteNamePattern().match(name).hasMatch())
            return QStringLiteral("«%1» no es un nombre de remoto de rclone").arg(Rclone::scrub(name));
        return {};
    }
    // Without a named remote, only an absolute local path is taken.
    if (!r.startsWith(QLatin1Char('/')))
        return QStringLiteral("El remoto «%1» no es ni un remoto de rclone («nombre:ruta») ni una carpeta con su ruta absoluta")
            .arg(Rclone::scrub(r));
    return {};
}

// A name must be one path component that rclone cannot take for a flag: not empty, not "." or
// "..", with no slash, backslash or control character, and not starting with '-'.
QString Remote::checkName(const QString& name)
{
    if (name.isEmpty()) return QStringLiteral("Un archivo sin nombre no se lleva al remoto");
    // size() counts UTF-16 units, so a name of 200 characters outside the BMP (400 units) is
    // refused.
    if (name.size() > kMaxName) return QStringLiteral("El nombre «%1» es demasiado largo para el remoto").arg(shown(name));
    if (kv::hasControlChars(name) || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name == QLatin1String(".") || name == QLatin1String("..") || name.startsWith(QLatin1Char('-')))
        return QStringLiteral("«%1» no es un nombre de archivo que se pueda usar en el remoto").arg(shown(name));
    return {};
}

// "r:" with "a" gives "r:a", "r:dir" gives "r:dir/a", and "/srv/" gives "/srv/a". Only a remote
// that does not already end in ':' or '/' gets a separator.
QString Remote::pathOf(const QString& name) const
{
    if (remote_.endsWith(QLatin1Char(':')) || remote_.endsWith(QLatin1Char('/'))) return remote_ + name;
    return remote_ + QLatin1Char('/') + name;
}

RemoteOutcome Remote::invalid() const { return RemoteOutcome{RcloneEnd::NotStarted, invalid_}; }

// A successful run gives a default outcome; otherwise the end is kept and rclone's Spanish reason
// follows the caller's prefix.
RemoteOutcome Remote::outcomeOf(const RcloneResult& r, const QString& what) const
{
    if (r.ok()) return {};
    return RemoteOutcome{r.end, what + QStringLiteral(": ") + r.reason};
}

// Runs "rclone backend features <remote>" and caches the result in features_. A failure is not
// cached, so the next call asks rclone again.
std::optional<RemoteFeatures> Remote::features(QDeadlineTimer deadline, RemoteOutcome* outcome)
{
    // On a cache hit *outcome is left as the caller set it.
    if (features_) return features_;
    if (!invalid_.isEmpty()) {
        if (outcome) *outcome = invalid();
        return std::nullopt;
    }
    RcloneCall call;
    call.command = QStringLiteral("backend");
    call.operands = QStringList{QStringLiteral("features"), remote_};
    call.deadline = deadline;
    const RcloneResult r = rclone_.run(call);
    const QString what = QStringLiteral("No se pudo conectar con el remoto %1").arg(shown(remote_));
    if (!r.ok()) {
        if (outcome) *outcome = outcomeOf(r, what);
        return std::nullopt;
    }
    const QJsonObject o = QJsonDocument::fromJson(r.output).object();
    if (o.isEmpty()) {
        if (outcome) *outcome = RemoteOutcome{RcloneEnd::Failed, what + QStringLiteral(": rclone no describió el remoto")};
        return std::nullopt;
    }
    RemoteFeatures f;
    QStringList hashes;
    // SHA-256 is preferred over MD5 when the backend lists both; with neither, f.hash stays empty.
    for (const QJsonValue& h : o.value(QLatin1String("Hashes")).toArray()) hashes << h.toString().toLower();
    if (hashes.contains(QLatin1String("sha256"))) f.hash = DigestKind::Sha256;
    else if (hashes.contains(QLatin1String("md5"))) f.hash = DigestKind::Md5;
    const QJsonObject can = o.value(QLatin1String("Features")).toObject();
    f.slowHash = can.value(QLatin1String("SlowHash")).toBool();
    // A server-side Move or Copy is enough for moveto to rename without the bytes travelling
    // again.
    f.renames = can.value(QLatin1String("Move")).toBool() || can.value(QLatin1String("Copy")).toBool();
    features_ = f;
    if (outcome) *outcome = {};
    return f;
}

// Runs "lsjson --stat" on one file. With hashes true it asks for both digests, so that a backend
// lacking one still returns the other.
RemoteStat Remote::stat(const QString& name, bool hashes, QDeadlineTimer deadline)
{
    RemoteStat s;
    if (!invalid_.isEmpty()) {
        s.outcome = invalid();
        return s;
    }
    if (const QString bad = checkName(name); !bad.isEmpty()) {
        s.outcome = RemoteOutcome{RcloneEnd::NotStarted, bad};
        return s;
    }
    RcloneCall call;
    call.command = QStringLiteral("lsjson");
    call.flags = QStringList{QStringLiteral("--stat"), QStringLiteral("--no-mimetype")};
    // Each asked for by name: a remote without one of them gives the other (SFTP: MD5).
    if (hashes)
        call.flags << QStringLiteral("--hash-type") << digestName(DigestKind::Sha256) << QStringLiteral("--hash-type")
                   << digestName(DigestKind::Md5);
    call.operands = QStringList{pathOf(name)};
    call.deadline = deadline;
    const RcloneResult r = rclone_.run(call);
    const QString what = QStringLiteral("No se pudo leer %1 en el remoto").arg(shown(pathOf(name)));
    if (!r.ok()) {
        s.outcome = outcomeOf(r, what);
        return s;
    }
    const QJsonObject o = QJsonDocument::fromJson(r.output).object();
    // A directory, an empty reply or a non-numeric Size is reported as "not a file" with end
    // Failed.
    if (o.isEmpty() || o.value(QLatin1String("IsDir")).toBool() || !o.value(QLatin1String("Size")).isDouble()) {
        s.outcome = RemoteOutcome{RcloneEnd::Failed, what + QStringLiteral(": no es un archivo")};
        return s;
    }
    // JSON numbers arrive as double; sizes are exact up to 2^53 bytes.
    s.size = qint64(o.value(QLatin1String("Size")).toDouble());
    s.modified = timeOf(o);
    s.sha256 = hashOf(o, DigestKind::Sha256);
    s.md5 = hashOf(o, DigestKind::Md5);
    return s;
}

// Lists only the files directly in the remote folder. Entries whose names checkName refuses are
// skipped, not reported.
RemoteListing Remote::list(QDeadlineTimer deadline)
{
    RemoteListing l;
    if (!invalid_.isEmpty()) {
        l.outcome = invalid();
        return l;
    }
    RcloneCall call;
    call.command = QStringLiteral("lsjson");
    call.flags = QStringList{QStringLiteral("--files-only"), QStringLiteral("--no-mimetype")};
    call.operands = QStringList{remote_};
    call.deadline = deadline;
    const RcloneResult r = rclone_.run(call);
    // rclone's status 3: the folder is not there. A remote folder is made by the first upload.
    if (r.end == RcloneEnd::Failed && r.exitCode == 3) {
        // The outcome is left default (ok) with no files, so a missing folder is a normal state
        // for callers and for probe.
        l.folderMissing = true;
        return l;
    }
    const QString what = QStringLiteral("No se pudo listar el remoto %1").arg(shown(remote_));
    if (!r.ok()) {
        l.outcome = outcomeOf(r, what);
        return l;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(r.output);
    if (!doc.isArray()) {
        l.outcome = RemoteOutcome{RcloneEnd::Failed, what + QStringLiteral(": rclone no dio una lista")};
        return l;
    }
    for (const QJsonValue& v : doc.array()) {
        const QJsonObject o = v.toObject();
        if (o.value(QLatin1String("IsDir")).toBool()) continue;
        const QString name = o.value(QLatin1String("Name")).toString();
        // A name of a subfolder's file, or one that could not name a file here, is no file of this folder.
        if (!checkName(name).isEmpty() || o.value(QLatin1String("Path")).toString() != name) continue;
        // A Size absent from the entry becomes -1.
        l.files << RemoteFile{name, qint64(o.value(QLatin1String("Size")).toDouble(-1)), timeOf(o)};
    }
    return l;
}

// Runs "rclone deletefile". rclone's own reason, e.g. for a missing file, comes back in the
// outcome's error.
RemoteOutcome Remote::remove(const QString& name, QDeadlineTimer deadline)
{
    if (!invalid_.isEmpty()) return invalid();
    if (const QString bad = checkName(name); !bad.isEmpty()) return RemoteOutcome{RcloneEnd::NotStarted, bad};
    RcloneCall call;
    call.command = QStringLiteral("deletefile");
    call.operands = QStringList{pathOf(name)};
    call.deadline = deadline;
    return outcomeOf(rclone_.run(call), QStringLiteral("No se pudo borrar %1 del remoto").arg(shown(pathOf(name))));
}

// Streams the remote copy through "rclone cat" into a SHA-256 without storing it. It succeeds only
// when exactly size bytes arrive and their digest equals sha256, lowercased.
RemoteOutcome Remote::compareByDownload(const QString& name, const QString& sha256, qint64 size, QDeadlineTimer deadline,
                                        const std::function<void(qint64, qint64)>& progress)
{
    if (!invalid_.isEmpty()) return invalid();
    if (const QString bad = checkName(name); !bad.isEmpty()) return RemoteOutcome{RcloneEnd::NotStarted, bad};
    StreamDigest digest(DigestKind::Sha256);
    qint64 received = 0;
    RcloneCall call;
    call.command = QStringLiteral("cat");
    call.operands = QStringList{pathOf(name)};
    call.deadline = deadline;
    // With size 100 and chunks of 60 and 60, the second chunk makes received 120. The callback
    // returns false before hashing it, and rclone's run then ends as Failed.
    call.output = [&](QByteArrayView bytes) {
        received += bytes.size();
        if (received > size) return false;
        digest.add(bytes);
        if (progress) progress(received, size);
        return true;
    };
    const QString what = QStringLiteral("No se pudo descargar %1 para compararlo").arg(shown(pathOf(name)));
    const RcloneResult r = rclone_.run(call);
    // Tested before r.ok(), so that a copy longer than the local file gets this message instead of
    // rclone's reason for the ended run.
    if (received > size)
        return RemoteOutcome{RcloneEnd::Failed, QStringLiteral("La copia %1 del remoto es mayor que el archivo local").arg(shown(pathOf(name)))};
    if (!r.ok()) return outcomeOf(r, what);
    // A copy shorter than size is caught here, after rclone ended cleanly.
    if (received != size || digest.finish() != sha256.toLower())
        return RemoteOutcome{RcloneEnd::Failed,
                             QStringLiteral("La copia %1 descargada del remoto no es igual al archivo local").arg(shown(pathOf(name)))};
    return {};
}

// Decides whether the remote copy at name matches the local file of size bytes, and sets u.proof,
// u.digest and a note. On any mismatch or error it sets u.outcome instead; upload reads only
// u.outcome to choose between moving and discarding.
void Remote::prove(const QString& name, const QString& local, qint64 size, const UploadOptions& options, UploadResult& u)
{
    const QString path = shown(pathOf(name));
    // A failure seen while a stop is requested is reported as Stopped, not Failed.
    auto fail = [&u](const QString& why) { u.outcome = RemoteOutcome{kv::stopRequested() ? RcloneEnd::Stopped : RcloneEnd::Failed, why}; };
    // The local file is read for the digests the proof needs, once the remote has said which
    // it has: on a machine whose cores rclone and its peer keep busy, a read beside the transfer
    // slows the transfer by more than the read costs.
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    // Reads local digests, pumping the application's events at most every 50 ms. The callback's
    // false, on a stop request or an expired deadline, aborts the read.
    auto read = [&](bool sha256, bool md5) {
        return localDigests(local, sha256, md5, [&] {
            if (QCoreApplication::instance() && sinceEvents.elapsed() >= 50) {
                QCoreApplication::processEvents();
                sinceEvents.restart();
            }
            return !kv::stopRequested() && !options.deadline.hasExpired();
        });
    };
    // options.sha256 is the digest the archive was proven with; empty means there is none to
    // trust.
    const QString proven = options.sha256.trimmed().toLower();
    // What makes the local read no ground for a proof: "" when nothing does.
    auto unfit = [&](const LocalDigests& d) -> QString {
        if (!d.error.isEmpty()) return d.error;
        // The local size must still be the one stat() saw before the copy, e.g. an archive that
        // grew during the transfer fails here.
        if (d.size != size) return QStringLiteral("%1 cambió mientras se subía").arg(kv::shownPath(local));
        if (!proven.isEmpty() && !d.sha256.isEmpty() && d.sha256 != proven)
            return QStringLiteral("%1 ya no es el archivo comprobado: su SHA-256 cambió").arg(kv::shownPath(local));
        return {};
    };

    // Size first: a size mismatch fails before any local read or hash comparison.
    const RemoteStat s = stat(name, true, options.deadline);
    if (!s.outcome.ok()) {
        u.outcome = s.outcome;
        return;
    }
    if (s.size != size)
        return fail(QStringLiteral("La copia %1 del remoto tiene %2 bytes y el archivo local %3").arg(path).arg(s.size).arg(size));
    // SHA-256 where the remote has it, else MD5. A remote that offers a hash may still have none
    // for one file (an object put in parts).
    if (!s.sha256.isEmpty() || !s.md5.isEmpty()) {
        // The remote's SHA-256 is used when present; MD5 only when the remote returned MD5 alone.
        const bool sha = !s.sha256.isEmpty();
        const QString kind = sha ? QStringLiteral("SHA-256") : QStringLiteral("MD5");
        const QString theirs = sha ? s.sha256 : s.md5;
        QString mine;
        // A proven SHA-256 stands in for the local file, so no read is needed when the remote also
        // gives SHA-256.
        if (sha && !proven.isEmpty()) {
            mine = proven;
        } else {
            // SHA-256 is also read when comparing MD5 with a proven digest, so that unfit can
            // catch an archive changed since its proof.
            const LocalDigests d = read(sha || !proven.isEmpty(), !sha);
            if (const QString why = unfit(d); !why.isEmpty()) return fail(why);
            mine = sha ? d.sha256 : d.md5;
        }
        // A remote SHA-256 other than the proven one: the local file, read now, tells whether the
        // archive changed since its proof or the copy differs.
        if (theirs != mine && sha && !proven.isEmpty())
            if (const QString why = unfit(read(true, false)); !why.isEmpty()) return fail(why);
        // The message shows both digests in full.
        if (theirs != mine)
            return fail(QStringLiteral("La copia %1 del remoto no es igual al archivo local: su %2 es %3 y el del archivo local %4")
                            .arg(path, kind, theirs, mine));
        u.proof = RemoteProof::Hash;
        u.digest = theirs;
        u.notes << QStringLiteral("Copia en el remoto comprobada: su %1 es el del archivo local").arg(kind);
        return;
    }
    // With no remote hash and downloads allowed, the copy is compared with the proven SHA-256 or,
    // failing that, with one read from the local file now.
    if (options.downloadWhenNoHash) {
        QString expected = proven;
        if (expected.isEmpty()) {
            const LocalDigests d = read(true, false);
            if (const QString why = unfit(d); !why.isEmpty()) return fail(why);
            expected = d.sha256;
        }
        const RemoteOutcome d = compareByDownload(name, expected, size, options.deadline, options.progress);
        if (!d.ok()) {
            u.outcome = d;
            return;
        }
        u.proof = RemoteProof::Download;
        u.digest = expected;
        u.notes << QStringLiteral("El remoto no da hash del archivo: se descargó la copia y es igual al archivo local");
        return;
    }
    // The weakest proof: only the size matched. u.outcome stays ok.
    u.proof = RemoteProof::Size;
    u.notes << QStringLiteral("El remoto no da hash del archivo: de la copia se comprobó solo el tamaño (VerifRemoto=2 "
                              "la descarga para compararla)");
}

// Tries to delete an unproven file left by upload. It only ever adds notes: u.outcome keeps the
// failure that led here.
void Remote::discard(const QString& name, bool temporary, const UploadOptions& options, UploadResult& u)
{
    const QString path = shown(pathOf(name));
    const QString what = temporary ? QStringLiteral("el archivo temporal %1").arg(path) : QStringLiteral("el archivo %1").arg(path);
    // A stopped run ends now, and a run out of time has no time for it: the next upload of the
    // archive writes over the temporary file.
    if (kv::stopRequested() || options.deadline.hasExpired()) {
        u.notes << QStringLiteral("Puede quedar en el remoto %1, que no está comprobado").arg(what);
        return;
    }
    // At most two minutes for the deletion, and never beyond the upload's own deadline.
    const RemoteOutcome r = remove(name, sooner(options.deadline, kDiscardMs));
    // A file already gone, by rclone's "doesn't exist" or "not found", is not worth a note.
    if (r.ok()) u.notes << QStringLiteral("Se borró del remoto %1, que no llegó comprobado").arg(what);
    else if (!r.error.contains(QLatin1String("doesn't exist")) && !r.error.contains(QLatin1String("not found")))
        u.notes << QStringLiteral("Puede quedar en el remoto %1, que no está comprobado: %2").arg(what, r.error);
}

// Copies localPath to the remote under name and proves it. u.remotePath is set even when the
// upload is refused before starting.
UploadResult Remote::upload(const QString& localPath, const QString& name, const UploadOptions& options)
{
    UploadResult u;
    u.remotePath = pathOf(name);
    if (!invalid_.isEmpty()) {
        u.outcome = invalid();
        return u;
    }
    if (const QString bad = checkName(name); !bad.isEmpty()) {
        u.outcome = RemoteOutcome{RcloneEnd::NotStarted, bad};
        return u;
    }
    // Relative paths are resolved against the current directory, so rclone and the messages see
    // the same absolute path.
    const QString local = QFileInfo(localPath).absoluteFilePath();
    if (const QString kind = kv::whatIsAt(local); !kind.isEmpty()) {
        u.outcome = RemoteOutcome{RcloneEnd::NotStarted, QStringLiteral("%1 es %2: no se lleva al remoto").arg(kv::shownPath(local), kind)};
        return u;
    }

    struct stat st {};
    // stat follows a symbolic link; only a regular file is sent, and its st_size here is the size
    // prove expects.
    if (::stat(QFile::encodeName(local).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        u.outcome = RemoteOutcome{RcloneEnd::NotStarted, QStringLiteral("No se puede leer %1: %2").arg(kv::shownPath(local), kv::errnoText(errno))};
        return u;
    }

    // Without a rename of the backend's own (when that is known), the file goes to its final
    // name; else rclone's moveto would download it and upload it again.
    const bool renames = !features_ || features_->renames;
    // Before features() has succeeded, renames are assumed, so the copy goes to
    // temporaryName(name).
    const QString target = renames ? temporaryName(name) : name;
    if (!renames)
        u.notes << QStringLiteral("El remoto no puede renombrar archivos: %1 se sube con su nombre final").arg(shown(u.remotePath));
    RcloneCall copy;
    copy.command = QStringLiteral("copyto");
    // Always sent: a file left at the name by an earlier attempt, of the same size and time, is
    // no proof of anything.
    copy.flags = QStringList{QStringLiteral("--no-check-dest")};
    // rclone takes local and pathOf(target) as operands, after "--", so neither can be read as a
    // flag.
    copy.operands = QStringList{local, pathOf(target)};
    copy.deadline = options.deadline;
    copy.progress = options.progress;
    const RcloneResult sent = rclone_.run(copy);
    if (!sent.ok()) {
        u.outcome = outcomeOf(sent, QStringLiteral("No se pudo subir %1 a %2").arg(kv::shownPath(local), shown(u.remotePath)));
        // Without renames the target is the final name, and discard then deletes that file.
        discard(target, renames, options, u);
        return u;
    }
    prove(target, local, qint64(st.st_size), options, u);
    if (!u.outcome.ok()) {
        discard(target, renames, options, u);
        return u;
    }
    // Without renames the file already has its final name, and the proof above is the last step.
    if (!renames) return u;

    // The proven file gets its final name from the remote itself (a rename, or a copy on the
    // server for object stores): its bytes do not travel again.
    RcloneCall move;
    move.command = QStringLiteral("moveto");
    move.flags = QStringList{QStringLiteral("--no-check-dest")};
    // From the temporary path to the final one, overwriting whatever is there because of
    // --no-check-dest.
    move.operands = QStringList{pathOf(target), u.remotePath};
    move.deadline = options.deadline;
    const RcloneResult moved = rclone_.run(move);
    if (!moved.ok()) {
        u.outcome = outcomeOf(moved, QStringLiteral("No se pudo renombrar en el remoto %1 a %2").arg(shown(pathOf(target)), shown(u.remotePath)));
        // The proven copy is still at its temporary name, and is deleted.
        discard(target, true, options, u);
    }
    return u;
}

ProbeResult Remote::probe(QDeadlineTimer deadline)
{
    ProbeResult p;
    if (!invalid_.isEmpty()) {
        p.lines << invalid_;
        return p;
    }
    QString why;
    if (rclone_.program(&why).isEmpty()) {
        p.lines << why;
        return p;
    }
    if (const QString bad = rclone_.checkConfig(); !bad.isEmpty()) {
        p.lines << bad;
        return p;
    }
    const QString config = rclone_.settings().config.trimmed();
    // Any group or other permission bit warns: 0644 & 077 is 044, while 0600 gives none. A failed
    // stat gives no warning.
    if (struct stat st {}; !config.isEmpty() && ::stat(QFile::encodeName(config).constData(), &st) == 0 && (st.st_mode & 077))
        p.lines << QStringLiteral("Aviso: otros usuarios pueden leer la configuración de rclone %1, que guarda las credenciales; "
                                  "déjela legible solo para la cuenta que hace las copias (chmod 600)")
                       .arg(kv::shownPath(config));

    RemoteOutcome connected;
    const std::optional<RemoteFeatures> f = features(deadline, &connected);
    if (!f) {
        p.lines << connected.error;
        return p;
    }
    const RemoteListing l = list(deadline);
    if (!l.outcome.ok()) {
        p.lines << l.outcome.error;
        return p;
    }
    p.lines << (l.folderMissing ? QStringLiteral("La carpeta %1 aún no existe en el remoto: la creará la primera copia").arg(shown(remote_))
                                : QStringLiteral("Se listó el remoto %1: %2 archivos").arg(shown(remote_)).arg(l.files.size()));

    // A random 32-bit value as eight zero-padded hex digits, so that a leftover test file cannot
    // clash with an earlier one.
    const QString test = QStringLiteral("quillon-prueba-%1.txt").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const QByteArray text("Archivo de prueba de quillon: se borra al momento.\n");
    RcloneCall write;
    write.command = QStringLiteral("rcat");
    write.operands = QStringList{pathOf(test)};
    write.input = text;
    write.deadline = deadline;
    if (const RcloneResult w = rclone_.run(write); !w.ok()) {
        p.lines << outcomeOf(w, QStringLiteral("No se pudo escribir en el remoto %1").arg(shown(pathOf(test)))).error;
        return p;
    }
    const RemoteStat s = stat(test, false, deadline);
    // The test file is removed before its stat is judged, so that a short or unreadable copy is
    // still deleted.
    const RemoteOutcome removed = remove(test, deadline);
    if (!s.outcome.ok() || s.size != text.size()) {
        p.lines << (s.outcome.ok() ? QStringLiteral("El archivo de prueba %1 no llegó entero al remoto").arg(shown(pathOf(test)))
                                   : s.outcome.error);
        if (!removed.ok()) p.lines << removed.error;
        return p;
    }
    if (!removed.ok()) {
        p.lines << removed.error;
        return p;
    }
    p.lines << QStringLiteral("Se escribió, se leyó y se borró el archivo de prueba %1").arg(shown(pathOf(test)));
    if (f->hash)
        p.lines << QStringLiteral("El remoto da el %1 de cada archivo: las copias se comprueban por su hash")
                       .arg(*f->hash == DigestKind::Sha256 ? QStringLiteral("SHA-256") : QStringLiteral("MD5"));
    else
        p.lines << QStringLiteral("El remoto no da hash SHA-256 ni MD5: las copias se comprueban por su tamaño, o "
                                  "descargándolas con VerifRemoto=2");
    if (!f->renames)
        p.lines << QStringLiteral("El remoto no puede renombrar archivos: cada copia se sube con su nombre final");
    // Reached only after every step above succeeded; the lines about hash and renames are
    // information, not failures.
    p.ok = true;
    return p;
}

}  // namespace quillon
