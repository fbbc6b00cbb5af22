/*
 * Drives an FTP client through a connection, a download or a size check, one step at a time,
 * reacting to the client's asynchronous events. Each request sets step_ and each event handler
 * acts only when step_ still names the step that made the request, so late or repeated events are
 * dropped. Cancelled requests are counted in cancelled_, so that their arStatusCancel events are
 * swallowed, and fetchGen_ drops any resume notice still queued for an earlier fetch. After each
 * call into the host the step is checked again, because the host can let pending events run,
 * including a stop. Connecting goes from Connect to changing the folder, asking for it and listing
 * it, then reports connected().
 */
#include "ftp_transport.h"

#include "resume.h"
#include "sinks.h"

namespace tarvex {

namespace {
const QString kTitle = QStringLiteral("Tarvex");
}

// Delegates to the non-owning constructor, then takes ownership; owned_ is declared so that the
// client outlives context_.
FtpTransport::FtpTransport(std::unique_ptr<FtpClient> client, TransportHost& host, TransportConfig config)
    : FtpTransport(*client, host, std::move(config))
{
    owned_ = std::move(client);
}

FtpTransport::FtpTransport(FtpClient& client, TransportHost& host, TransportConfig config)
    : client_(client), host_(host), config_(std::move(config))
{
    // Every handler is connected with context_ as its receiver, so destroying context_ cuts all of
    // them.
    QObject::connect(&client_, &FtpClient::OnConnect, &context_, [this](int s) { onConnect(s); });
    QObject::connect(&client_, &FtpClient::OnSetCurrentDirectory, &context_,
                     [this](int s) { onSetCurrentDirectory(s); });
    QObject::connect(&client_, &FtpClient::OnGetCurrentDirectory, &context_,
                     [this](int s) { onGetCurrentDirectory(s); });
    QObject::connect(&client_, &FtpClient::OnEnumFiles, &context_, [this](int s) { onEnumFiles(s); });
    QObject::connect(&client_, &FtpClient::OnDownloadFile, &context_, [this](int s) { onDownloadFile(s); });
    QObject::connect(&client_, &FtpClient::OnFileSize, &context_, [this](int s) { onFileSize(s); });
    QObject::connect(&client_, &FtpClient::OnDataTransferProgress, &context_,
                     [this](qint64 b) { onProgress(b); });
    QObject::connect(&client_, &FtpClient::OnQuitSession, &context_, [this](int s) { onQuitSession(s); });
}

FtpTransport::~FtpTransport() = default;   // context_ goes before owned_: no event reaches a transport that is going

QString FtpTransport::statusName(int status)
{
    switch (status) {
    case arStatusOk: return QStringLiteral("arStatusOk");
    case arStatusError: return QStringLiteral("arStatusError");
    case arStatusTimeOut: return QStringLiteral("arStatusTimeOut");
    case arStatusCancel: return QStringLiteral("arStatusCancel");
    }
    // An unknown status gives an empty name.
    return {};
}

QString FtpTransport::quitSessionText(int status)
{
    return QStringLiteral("Event: ") + QStringLiteral("OnQuitSession") + QStringLiteral("   AsyncResultStatus = ") +
           statusName(status);
}

QString FtpTransport::progressText(qint64 bytes, qint64 size)
{
    if (size <= 0) return {};
    // The result is clamped to 0–100: 250 of 1000 bytes gives "25%", and a count past the size
    // still shows "100%".
    return QString::number(qBound(qint64(0), bytes * 100 / size, qint64(100))) + u'%';
}

// --- CONN --------------------------------------------------------------------------------------

void FtpTransport::connect()
{
    step_ = Step::Connecting;
    // The size is cleared so no percentages from an earlier download are shown before the next
    // listing.
    size_ = 0;
    client_.setTimeout(kConnectTimeout);
    client_.setIdleTimeout(config_.waitSeconds);
    client_.setRemoteHost(config_.server);
    client_.setProxyRoutes(config_.proxy);
    client_.Connect();
}

bool FtpTransport::stale(int status)
{
    // Each Cancel() issued while the client was busy answers once with arStatusCancel; one count
    // is used up for each such answer.
    if (cancelled_ > 0 && status == arStatusCancel) {
        --cancelled_;
        return true;
    }
    return false;
}

void FtpTransport::abandon(const QString& line)
{
    const Step step = step_;
    const QString why = client_.LastError().description;
    if (!why.isEmpty()) host_.Log_Msg(why);
    // The log lets pending events run: "Salir" may have stopped everything meanwhile.
    if (step_ != step) return;
    step_ = Step::Idle;
    host_.abandonRun(line);
}

void FtpTransport::onConnect(int status)
{
    if (stale(status) || step_ != Step::Connecting) return;
    // Only the Connecting step gets here; from now on a failure goes through abandon(), which logs
    // the client's reason and leaves the run.
    if (status != arStatusOk) return abandon(QStringLiteral("Error conectando"));
    host_.setStatus(QStringLiteral("Conectado"));
    host_.Log_Msg(QStringLiteral("Conectado"));
    host_.Log_Msg(config_.VrsSis);
    if (step_ != Step::Connecting) return;   // stopped meanwhile
    step_ = Step::ChangingFolder;
    // The folder is the version folder joined with the prefix, exactly as configured.
    client_.SetCurrentDirectory(config_.VrsSis + config_.Pfj);
}

void FtpTransport::onSetCurrentDirectory(int status)
{
    if (stale(status) || step_ != Step::ChangingFolder) return;
    if (status != arStatusOk) return abandon(QStringLiteral("Error Cambiando de directorio"));
    step_ = Step::AskingFolder;
    client_.GetCurrentDirectory();
}

void FtpTransport::onGetCurrentDirectory(int status)
{
    if (stale(status) || step_ != Step::AskingFolder) return;
    if (status != arStatusOk) return abandon(QStringLiteral("Error enumerando archivos"));
    step_ = Step::Listing;
    client_.EnumFiles();
}

void FtpTransport::onEnumFiles(int status)
{
    if (stale(status) || step_ != Step::Listing) return;
    if (status != arStatusOk) {
        // Without the listing the downloads still work; only their percentages are missing.
        host_.Log_Msg(client_.LastError().description);
        host_.Log_Msg(QStringLiteral("Error Consiguiendo lista de archivos"));
        if (step_ != Step::Listing) return;
        // Only a failure is noted here; the run still goes on as connected.
        host_.noteFailure(QStringLiteral("Error Consiguiendo lista de archivos"));
    }
    step_ = Step::Idle;
    host_.connected();
}

// --- BAJA --------------------------------------------------------------------------------------

std::optional<qint64> FtpTransport::remoteSize(const QString& file) const
{
    if (const auto e = client_.file(file)) return e->size;
    return std::nullopt;
}

void FtpTransport::fetch(const Download& d)
{
    step_ = Step::Downloading;
    // A file the listing does not hold has no known size: no percentages for it (rather than
    // those of the file fetched before).
    size_ = remoteSize(d.file).value_or(0);
    from_ = 0;
    if (d.resumable) {
        // A file goes on from where an earlier run stopped only while the listing shows it as
        // it was then; what the server says of it now is what a later resume relies on.
        const auto entry = client_.file(d.file);
        // A file that is unlisted or listed with no size gives no validator, so it can never match
        // a stored one and always starts over.
        const QByteArray validator = entry && entry->size > 0 ? resume::ftpValidator(entry->size, entry->date) : QByteArray();
        // A resume needs an earlier offset, the same validator and a listed size equal to the
        // total recorded then; for example, a stored total of 5000 against a listing of 6000
        // starts from 0.
        const bool same = d.resumeFrom > 0 && validator == d.validator && size_ == d.resumeTotal;
        from_ = same ? d.resumeFrom : 0;
        // Told from the event loop, never from inside fetch().
        QMetaObject::invokeMethod(
            &context_,
            [this, file = d.file, changed = d.resumeFrom > 0 && !same, listed = entry.has_value(), validator, g = ++fetchGen_] {
                // The generation taken here is raised by cancel() and by any later fetch, so a
                // notice for a download that is no longer running is dropped; the check is
                // repeated after the log, which can let events run.
                if (g != fetchGen_ || step_ != Step::Downloading) return;
                if (changed)
                    host_.Log_Msg((listed ? QStringLiteral("%1 cambió en el servidor: se baja desde el principio")
                                          : QStringLiteral("%1 no figura en el listado del servidor: se baja desde el principio"))
                                      .arg(file));
                if (g != fetchGen_ || step_ != Step::Downloading) return;
                // from_ and size_ are read when the notice runs, not when it was queued.
                host_.bodyStarts(from_, validator, size_);
            },
            Qt::QueuedConnection);
    }
    // With no remote name given, the file name in upper case is asked for.
    client_.DownloadFile(d.remoteName.isEmpty() ? d.file.toUpper() : d.remoteName, d.tempPath, limitsOf(config_, d), size_,
                         from_, d.resumable);
}

void FtpTransport::onProgress(qint64 bytes)
{
    if (step_ != Step::Downloading || size_ <= 0) return;
    // The client counts only the bytes of this transfer, so the resume offset is added: 400
    // resumed plus 100 received of 1000 gives "50%".
    host_.setStatus(progressText(from_ + bytes, size_));
}

void FtpTransport::onDownloadFile(int status)
{
    if (stale(status) || step_ != Step::Downloading) return;
    // Here, unlike abandon(), the host is first told that the body starts at 0 with no validator,
    // so nothing of the partial file is kept for a later resume.
    if (status != arStatusOk && from_ > 0 && client_.restDisowned()) {
        // Whether the server went on where it was asked cannot be told: the reason, then nothing
        // of the file is kept for a resume.
        host_.Log_Msg(client_.LastError().description);
        if (step_ != Step::Downloading) return;
        host_.bodyStarts(0, QByteArray(), 0);
        if (step_ != Step::Downloading) return;
        step_ = Step::Idle;
        // abandonRun() is called directly because the client's reason has already been logged.
        return host_.abandonRun(QStringLiteral("Error bajando el archivo"));
    }
    if (status != arStatusOk) return abandon(QStringLiteral("Error bajando el archivo"));
    step_ = Step::Idle;
    host_.downloadComplete(QStringLiteral("Archivo salvado"));
}

// --- A dry run's check ---------------------------------------------------------------------------

bool FtpTransport::check(const Download& d)
{
    step_ = Step::Checking;
    client_.FileSize(d.remoteName.isEmpty() ? d.file.toUpper() : d.remoteName);
    // The answer always comes later, through onFileSize().
    return true;
}

void FtpTransport::onFileSize(int status)
{
    if (stale(status) || step_ != Step::Checking) return;
    step_ = Step::Idle;
    if (status == arStatusOk) {
        // Any other status is a failed check: a reply saying the file is not there gives Fails,
        // and anything else gives Unasked, both with a size of -1.
        host_.remoteChecked(RemoteCheck::ofSize(client_.fileSize()));
        return;
    }
    if (const QString reply = client_.fileNotThere(); !reply.isEmpty())
        host_.remoteChecked({RemoteCheck::Answer::Fails, -1, QStringLiteral("el servidor responde ") + reply});
    else
        host_.remoteChecked({RemoteCheck::Answer::Unasked, -1, client_.LastError().description});
}

// --- Salir, end of session ---------------------------------------------------------------------

void FtpTransport::cancel()
{
    // Going back to Idle makes every handler drop the answer of the request being cancelled.
    step_ = Step::Idle;
    ++fetchGen_;
    // Only a busy client is cancelled and counted, since only a pending request answers with
    // arStatusCancel.
    if (client_.busy()) {
        ++cancelled_;
        client_.Cancel();
    }
}

void FtpTransport::endSession()
{
    if (client_.busy()) cancel();
    // Without a session open (never connected, a connection that failed or was dropped) there is
    // nothing to end and nothing to report.
    if (!client_.sessionOpen()) return;
    // The flag lets onQuitSession() answer only a quit that was asked for.
    quitting_ = true;
    client_.QuitSession();
}

void FtpTransport::onQuitSession(int status)
{
    if (stale(status) || !quitting_) return;
    quitting_ = false;
    // An error adds a critical message with the client's reason; the status line is shown in every
    // case.
    if (status == arStatusError) host_.message(client_.LastError().description, kv::MsgCritical, kTitle);
    host_.message(quitSessionText(status), kv::MsgPlain, kTitle);
}

}  // namespace tarvex
