#include "update_run.h"

#include "atomicfile.h"
#include "body_file.h"
#include "complist.h"
#include "ed25519.h"
#include "error.h"
#include "file_hash.h"
#include "fix_folder.h"
#include "kv_reg.h"
#include "list_line.h"
#include "list_signature.h"
#include "names.h"
#include "ownfile.h"
#include "package_check.h"
#include "program.h"
#include "script.h"
#include "series.h"
#include "source_reader.h"
#include "sysfile.h"
#include "textcodec.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvex {

namespace {

QString tipConName(qint16 tipCon)
{
    switch (tipCon) {
    case TipConFtp: return QStringLiteral("Ftp");
    case TipConHttp: return QStringLiteral("Http");
    case TipConDirectorio: return QStringLiteral("Directorio");
    case TipConHttp2: return QStringLiteral("Http2");
    default: return QString::number(tipCon);
    }
}

// The errno with which mkdir() would refuse to make `folder`, found without making it; 0 when it
// would make it.
int folderMakeError(const QString& folder)
{
    const QFileInfo fi(QDir::cleanPath(folder));
    if (fi.exists() || fi.isSymLink()) return EEXIST;
    const QByteArray parent = kv::nativePath(fi.absolutePath());
    struct stat st;
    if (::stat(parent.constData(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (::faccessat(AT_FDCWD, parent.constData(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

}  // namespace

UpdateRun::UpdateRun(RunView& view, TransportFactory factory)
    : view_(view),
      factory_(factory ? std::move(factory) : defaultTransportFactory()),
      partial_([this](const QString& line) { Log_Msg(line); })
{
}

UpdateRun::~UpdateRun() = default;

TransportConfig UpdateRun::transportConfig() const
{
    TransportConfig c;
    c.server = setup_.cfg.Srv;
    c.VrsSis = setup_.VrsSis;
    c.Pfj = setup_.cfg.Pfj;
    c.waitSeconds = setup_.cfg.EsperaRed;
    c.caFile = setup_.cfg.CertCA;
    c.minRate = setup_.cfg.VelMin;
    c.proxy = proxy_;
    return c;
}

void UpdateRun::createFtpClient(const TransportConfig& config)
{
    ftp_ = factory_(TipConFtp, config, *this);
}

void UpdateRun::Ftp_Cerrar()
{
    if (ftp_) ftp_->endSession();
}

void UpdateRun::Cmd_Add(const QString& command, bool front) { tarvex::Cmd_Add(Script, command, front); }

// ---------------------------------------------------------------------------------------------
// The driver

void UpdateRun::Eje_Ini(const RunSetup& setup)
{
    if (running_) return;
    setup_ = setup;
    failed_ = false;
    failure_.clear();
    halt_ = Halt::None;
    transferActive_ = false;
    listed_.clear();
    wouldFetch_.clear();
    wouldDelete_.clear();
    installed_ = 0;
    acceptedSerie_.reset();
    expectedHash_.clear();
    partial_.clearKept();
    hashChecked_.clear();
    placed_.clear();
    const qint16 tipCon = setup_.cfg.TipCon;

    // A ClavePub that cannot check a signature never turns the checks off: the run stops here.
    QString settingsFailure = setup_.failure;
    if (settingsFailure.isEmpty() && checking()) {
        QString why;
        if (!sign::PublicKey::fromBase64(setup_.cfg.ClavePub, &why))
            settingsFailure = QStringLiteral("ClavePub no es válida: ") + why;
    }
    // Proxy, with the environment of this moment for "sistema" (the network types only).
    const bool network = tipCon == TipConFtp || tipCon == TipConHttp || tipCon == TipConHttp2;
    QString proxyWhy;
    const auto routes = network ? proxyRoutes(setup_.cfg.Proxy, QProcessEnvironment::systemEnvironment(), &proxyWhy)
                                : std::optional<ProxyRoutes>(ProxyRoutes{});
    proxy_ = routes.value_or(ProxyRoutes{});
    if (settingsFailure.isEmpty()) settingsFailure = proxyWhy;
    if (!settingsFailure.isEmpty()) {
        running_ = true;
        Script.clear();
        Log_Msg(QStringLiteral("Iniciar Ejecución"));
        stop(settingsFailure);
        return;
    }

    // 1. The script of the connection type; any other type leaves it as it is. With ClavePub the
    // list's signature is fetched right after the list.
    const QString fetchList = checking() ? QStringLiteral("BAJA:LSTCOMP.TXT|BAJA:LSTCOMP.SIG|ARML")
                                         : QStringLiteral("BAJA:LSTCOMP.TXT|ARML");
    switch (tipCon) {
    case TipConFtp:
    case TipConHttp2: Script = QStringLiteral("CONN|") + fetchList; break;
    case TipConHttp:
    case TipConDirectorio: Script = fetchList; break;
    default:
        // The run goes straight to "Fin" and fetches nothing: not a job done.
        noteFailure(QStringLiteral("Tipo de conexión ") + QString::number(tipCon) +
                    QStringLiteral(" no válido (1 Ftp, 2 Http, 3 Directorio, 4 Http2): no se bajó nada"));
        break;
    }
    running_ = true;

    // 2, 3.
    Log_Msg(QStringLiteral("Iniciar Ejecución"));
    BajasOk = true;
    if (setup_.dryRun) {
        Log_Msg(QStringLiteral("Prueba (/P): no se cambia nada; cada línea dice lo que haría una ejecución real"));
        scratch_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tarvex-prueba-XXXXXX"));
        if (!scratch_->isValid()) {
            stop(QStringLiteral("No se puede crear una carpeta temporal para la lista: ") + scratch_->errorString());
            return;
        }
        // A working folder that the real run could not create stops the dry run where it stops
        // the real one (Tbj_Crear).
        if (!QFileInfo(setup_.DirVrs).isDir() && folderMakeError(setup_.cfg.DirTbj + setup_.VrsSis) == 0)
            Log_Msg(QStringLiteral("La carpeta de trabajo ") + QDir::toNativeSeparators(setup_.DirVrs) +
                    QStringLiteral(" no existe; la ejecución la crearía"));
    }

    if (tipCon >= TipConFtp && tipCon <= TipConHttp2) {
        // One run at a time on a working folder: the folder is created here (rather than at the
        // first download) so that its lock can be taken before anything else touches it. A dry
        // run creates nothing: it takes the lock only when there is one to take.
        try {
            Tbj_Crear();
            // However DirTbj and VrsSis are spelled (or linked), a run never works in the program
            // folder: LTMP deletes the Temp. files of its working folder and APFX unpacks its zips.
            const QString working = QFileInfo(setup_.DirVrs).canonicalFilePath();
            if (!working.isEmpty() && working == QFileInfo(kv::programFolder()).canonicalFilePath())
                throw kv::AppError(75, QStringLiteral("La carpeta de trabajo ") + kv::shownPath(setup_.DirVrs) +
                                           QStringLiteral(" es la carpeta del programa: elija otra en DirTbj"));
            QString why;
            switch (lock_.acquire(setup_.DirVrs, &why, !setup_.dryRun)) {
            case WorkLock::Acquired: break;
            case WorkLock::Busy: {
                const QString line = QStringLiteral("Otra ejecución de tarvex está trabajando en ") +
                                     kv::shownPath(setup_.DirVrs) +
                                     QStringLiteral("; esta ejecución termina sin tocar la carpeta");
                Script.clear();
                Log_Msg(line);
                noteFailure(line);
                running_ = false;
                scratch_.reset();
                view_.setDownloadAvailable(true);
                view_.runEnded(RunEnd::Refused);
                return;
            }
            case WorkLock::Failed:
                throw kv::AppError(75, QStringLiteral("No se puede bloquear la carpeta de trabajo ") +
                                           kv::shownPath(setup_.DirVrs) + QStringLiteral(": ") + why);
            }
        } catch (const kv::AppError& e) {
            stop(e.description());
            return;
        }

        // The transport of this run, with this run's settings.
        const TransportConfig config = transportConfig();
        if (tipCon == TipConFtp) {
            createFtpClient(config);
        } else if (tipCon != TipConDirectorio) {
            other_ = factory_(tipCon, config, *this);
        }
    }

    // 4.
    Eje_Sig();
}

void UpdateRun::Eje_Sig()
{
    if (dispatching_) {
        // A command that finished without waiting hands on: the loop below takes the next one.
        handedOn_ = true;
        return;
    }
    if (!running_) return;
    dispatching_ = true;
    for (;;) {
        if (halt_ != Halt::None) {
            finishHalted();
            break;
        }
        if (Script.isEmpty()) {
            endRun();
            break;
        }
        view_.setDownloadAvailable(false);
        const QString command = takeCommand(Script);
        handedOn_ = false;
        try {
            dispatch(command);
        } catch (const Halted&) {
            finishHalted();
            break;
        } catch (const kv::AppError& e) {
            stop(e.description());
            break;
        } catch (const std::exception& e) {
            stop(QString::fromLocal8Bit(e.what()));
            break;
        }
        if (!running_) break;  // the command's transfer ended the run already
        if (!handedOn_) {
            if (halt_ != Halt::None) {
                finishHalted();
                break;
            }
            break;  // a transfer is under way; its end hands on
        }
    }
    dispatching_ = false;
}

void UpdateRun::dispatch(const QString& command)
{
    const Command c = splitCommand(command);
    if (c.verb == QLatin1String("APFX")) Fix_Apl();
    else if (c.verb == QLatin1String("ARML")) LstComp_Arm();
    else if (c.verb == QLatin1String("BAJA")) Baj_Arch(c.argument);
    else if (c.verb == QLatin1String("CONN")) Srv_Conectar();
    else if (c.verb == QLatin1String("LIMP")) Vrs_Limp(c.argument);
    else if (c.verb == QLatin1String("LTMP")) TmpLimp();
    else throw kv::AppError(5, QStringLiteral("Comando desconocido en el guion: ") + command);
}

void UpdateRun::endRun()
{
    if (!BajasOk) Log_Msg(QStringLiteral("Algunos archivos no pudieron ser bajados, revisar"));
    if (setup_.dryRun)
        Log_Msg(failed_ ? QStringLiteral("Prueba terminada: la ejecución real no podría hacer todo su trabajo (") + failure_ + u')'
                        : QStringLiteral("Prueba terminada: la ejecución real podría hacer todo su trabajo"));
    Log_Msg(QStringLiteral("Fin"));
    Ftp_Cerrar();
    closeRun();
    running_ = false;
    view_.setStatus(QString());
    view_.setDownloadAvailable(true);
    view_.runEnded(RunEnd::Fin);
}

void UpdateRun::stop(const QString& description)
{
    const QString line = QStringLiteral("Error: ") + description;
    noteFailure(line);
    Log_Msg(line);
    // The run stops here: nothing hands on and "ID_Descargar" stays unavailable; the folder is
    // free for other runs.
    closeRun();
    running_ = false;
    transferActive_ = false;
    view_.setStatus(QString());
    view_.runEnded(RunEnd::Stopped);
}

int UpdateRun::fetchedPackages() const
{
    int n = 0;
    for (const QString& f : placed_) n += f.toUpper() != kListName && f.toUpper() != sign::kSignatureFileName;
    return n;
}

void UpdateRun::closeRun()
{
    lock_.release();
    scratch_.reset();  // the dry run's copy of the list
}

QString UpdateRun::folderFor(const QString& file) const
{
    const QString upper = file.toUpper();
    if (scratch_ && (upper == kListName || upper == sign::kSignatureFileName)) return scratch_->path() + u'/';
    return setup_.DirVrs;
}

void UpdateRun::noteFailure(const QString& why)
{
    if (!failed_) failure_ = why;
    failed_ = true;
}

void UpdateRun::quit()
{
    if (halt_ != Halt::None) return;
    halt_ = Halt::Quit;
    cancelTransfer();
    if (!dispatching_) finishHalted();
}

void UpdateRun::interrupt(const QString& line)
{
    if (!running_ || halt_ != Halt::None) return;
    halt_ = Halt::Signal;
    interruptLine_ = line;
    cancelTransfer();
    // Inside a command the step sees the request at its next check; otherwise end now.
    if (!dispatching_) finishHalted();
}

void UpdateRun::cancelTransfer()
{
    if (!transferActive_) return;
    transferActive_ = false;
    if (Transport* t = setup_.cfg.TipCon == TipConFtp ? ftp_.get() : other_.get()) t->cancel();
    partial_.cut();   // a download cut here may go on in the next run
}

void UpdateRun::finishHalted()
{
    cancelTransfer();
    if (!running_) return;
    running_ = false;
    closeRun();
    if (halt_ == Halt::Signal) {
        noteFailure(interruptLine_);
        Log_Msg(interruptLine_);
        Ftp_Cerrar();
        view_.runEnded(RunEnd::Interrupted);
    }
}

void UpdateRun::checkHalt() const
{
    if (halt_ != Halt::None) throw Halted{};
}

// ---------------------------------------------------------------------------------------------
// The transports' ends

bool UpdateRun::takeTransferEnd(const char* what)
{
    if (!transferActive_ || !running_) {
        qWarning("tarvex: %s without a transfer in progress, ignored", what);
        return false;
    }
    transferActive_ = false;
    return true;
}

void UpdateRun::connected()
{
    if (!takeTransferEnd("connected")) return;
    Eje_Sig();
}

void UpdateRun::downloadComplete(const QString& successLine)
{
    if (!takeTransferEnd("downloadComplete")) return;
    // Checking a large package lets events run: "Salir" or a signal meanwhile is seen by the
    // check, as inside a command.
    const bool wasDispatching = std::exchange(dispatching_, true);
    try {
        if (wholeLength(ArchTemp)) Arch_Colocar(ArchTemp, folderFor(ArchActual) + ArchActual, successLine);
        partial_.end();
    } catch (const Halted&) {
        dispatching_ = wasDispatching;
        partial_.end();
        finishHalted();
        return;
    } catch (const kv::AppError& e) {
        dispatching_ = wasDispatching;
        partial_.end();
        stop(e.description());
        return;
    }
    dispatching_ = wasDispatching;
    Eje_Sig();
}

void UpdateRun::downloadShort(qint64 received, qint64 expected)
{
    if (!takeTransferEnd("downloadShort")) return;
    Log_Msg(QStringLiteral("!!Archivo ") + ArchActual + QStringLiteral(" incompleto, reintentar (") +
            QString::number(received) + u'/' + QString::number(expected) + u')');
    partial_.cut();   // kept when the next run can go on from it, else deleted
    BajasOk = false;
    ArchFallo = true;
    noteFailure(QStringLiteral("Archivo ") + ArchActual + QStringLiteral(" incompleto"));
    Eje_Sig();
}

void UpdateRun::bodyStarts(qint64 from, const QByteArray& validator, qint64 total)
{
    if (transferActive_ && running_) partial_.bodyStarts(from, validator, total);
}

void UpdateRun::abandonRun(const QString& line)
{
    if (!takeTransferEnd("abandonRun")) return;
    Log_Msg(line);
    partial_.cut();   // a download that failed (Ftp) may go on in the next run
    noteFailure(line);
    Script.clear();
    Eje_Sig();
}

void UpdateRun::stopRun(const QString& description)
{
    if (!takeTransferEnd("stopRun")) return;
    partial_.cut();
    stop(description);
}

void UpdateRun::Log_Msg(const QString& text) { view_.Log_Msg(text); }
void UpdateRun::setStatus(const QString& text) { view_.setStatus(text); }
void UpdateRun::message(const QString& text, int style, const QString& title) { view_.message(text, style, title); }
void UpdateRun::processEvents() { view_.processEvents(); }

// ---------------------------------------------------------------------------------------------
// CONN, BAJA, LIMP

Transport& UpdateRun::requireTransport()
{
    const qint16 tipCon = setup_.cfg.TipCon;
    Transport* t = tipCon == TipConFtp ? ftp_.get() : other_.get();
    if (!t) {
        throw kv::AppError(5, QStringLiteral("El tipo de conexión ") + tipConName(tipCon) +
                                  QStringLiteral(" no está disponible en esta versión de tarvex"));
    }
    return *t;
}

void UpdateRun::startTransfer()
{
    checkHalt();
    transferActive_ = true;
}

void UpdateRun::prepareResume(Download& d)
{
    d.resumable = isPackageName(d.file);
    const QString source = setup_.cfg.TipCon == TipConFtp
                               ? QStringLiteral("ftp://%1/%2/%3").arg(setup_.cfg.Srv.trimmed(), setup_.VrsSis + setup_.cfg.Pfj, d.remoteName)
                               : d.url;
    partial_.begin(d, source, expectedHash_.value(d.file));
}

void UpdateRun::dropTemp(const QString& tempPath)
{
    if (!partial_.drop(tempPath)) kv::removeOwnFile(tempPath);
}

bool UpdateRun::wholeLength(const QString& tempPath)
{
    const QString why = partial_.lengthProblem();
    if (why.isEmpty()) return true;
    Log_Msg(QStringLiteral("!!Archivo ") + ArchActual + QStringLiteral(" incompleto: ") + why);
    dropTemp(tempPath);
    BajasOk = false;
    ArchFallo = true;
    noteFailure(QStringLiteral("Archivo ") + ArchActual + QStringLiteral(" incompleto"));
    return false;
}

void UpdateRun::Srv_Conectar()
{
    Log_Msg(QStringLiteral("Conectar"));
    const qint16 tipCon = setup_.cfg.TipCon;
    if (tipCon == TipConFtp || tipCon == TipConHttp2) {
        QString rest;
        if (tipCon == TipConFtp && !srvScheme(setup_.cfg.Srv, &rest).isEmpty()) {
            throw kv::AppError(5, QStringLiteral("El servidor \"") + setup_.cfg.Srv.trimmed() +
                                      QStringLiteral("\" es una dirección web: el tipo de conexión Ftp (TipCon 1) "
                                                     "necesita un servidor FTP (servidor o servidor:puerto); "
                                                     "para http o https use TipCon 2 o 4"));
        }
        Transport& t = requireTransport();
        startTransfer();
        t.connect();
        return;
    }
    Eje_Sig();  // CONN is not queued for the other types; never leave the script waiting
}

void UpdateRun::Baj_Arch(const QString& file)
{
    const Settings& cfg = setup_.cfg;
    const QString& DirVrs = setup_.DirVrs;
    Log_Msg(QStringLiteral("Bajar Archivo (") + cfg.Sfj + u'/' + setup_.VrsSis + cfg.Pfj + QStringLiteral(") ") + file);
    ArchFallo = false;
    ArchActual = file;
    // The list (and its signature) is fetched afresh in every run, so that versions published
    // later are seen.
    const QString upper = file.toUpper();
    const bool isList = upper == kListName || upper == sign::kSignatureFileName;
    // A package already there stands for the download only when it matches the list's hash.
    std::optional<bool> keep;
    const auto keepExisting = [&] {
        if (!keep) keep = existingMatches(file);
        return *keep;
    };

    // Skip rule.
    if (!isList && !cfg.BajSie && Arch_Exi(DirVrs + file) && keepExisting()) {
        Log_Msg(QStringLiteral("Archivo ") + file + QStringLiteral(", ya existe, No bajado"));
        Eje_Sig();
        return;
    }
    if (cfg.TipCon == TipConFtp && ftp_) {
        if (const auto size = ftp_->remoteSize(file)) TamRemoto = *size;
    }
    if (setup_.dryRun && !isList) {
        Prb_Baja(file);
        return;
    }
    ArchTemp = folderFor(file) + QStringLiteral("Temp.") + file;
    Tbj_Crear();

    Download d;
    d.file = file;
    d.tempPath = ArchTemp;
    d.url = fileAddress(file);
    d.remoteName = file.toUpper();
    d.maxBytes = upper == kListName ? kMaxListBytes : upper == sign::kSignatureFileName ? sign::kMaxSignatureFile : 0;
    switch (cfg.TipCon) {
    case TipConFtp: {
        if (!isList && Arch_Exi(DirVrs + file) && keepExisting()) {
            Log_Msg(QStringLiteral("Archivo ") + file + QStringLiteral("Igual, no bajado"));
            Eje_Sig();
            return;
        }
        Transport& t = requireTransport();
        prepareResume(d);
        startTransfer();
        t.fetch(d);
        return;
    }
    case TipConHttp: {
        Transport& t = requireTransport();
        prepareResume(d);
        // What an earlier download left is deleted first; anything but such a file under the name
        // fails the download (the temporary file cannot be made), as over the other types.
        if (d.resumeFrom == 0 && resume::regularSize(ArchTemp) >= 0) removeFile(ArchTemp);
        startTransfer();
        t.fetch(d);
        return;
    }
    case TipConDirectorio:
        Fte_Cop(file, cfg.Srv, folderFor(file), d.maxBytes);
        Eje_Sig();
        return;
    case TipConHttp2: {
        Transport& t = requireTransport();
        prepareResume(d);
        startTransfer();
        t.fetch(d);
        return;
    }
    default:
        throw kv::AppError(5, QStringLiteral("Tipo de conexión ") + QString::number(cfg.TipCon) + QStringLiteral(" no válido"));
    }
}

bool UpdateRun::Arch_Exi(const QString& path) { return QFileInfo(path).isFile(); }

QString UpdateRun::fileAddress(const QString& file) const
{
    // Srv may begin with "https://" or "http://"; without a scheme the address is http.
    QString server;
    const QString scheme = srvScheme(setup_.cfg.Srv, &server);
    return httpFileAddress(scheme.isEmpty() ? QStringLiteral("http") : scheme, server, setup_.cfg.Sfj,
                           setup_.VrsSis + setup_.cfg.Pfj, file);
}

void UpdateRun::Prb_Baja(const QString& file)
{
    // Over FTP a package already in the working folder is never fetched again.
    if (setup_.cfg.TipCon == TipConFtp && Arch_Exi(setup_.DirVrs + file) && existingMatches(file)) {
        Log_Msg(QStringLiteral("Archivo ") + file + QStringLiteral("Igual, no bajado"));
        Eje_Sig();
        return;
    }
    // The shared folder says at once whether the file is there and its size.
    if (setup_.cfg.TipCon == TipConDirectorio) {
        const QString from = Dir_Cmpl(setup_.cfg.Srv) + file;
        const QFileInfo fi(from);
        if (!fi.isFile()) {
            // The real run stops here.
            const QString line = QStringLiteral("No se encuentra el archivo ") + QDir::toNativeSeparators(from) +
                                 QStringLiteral(": la ejecución real se detendría aquí");
            Log_Msg(line);
            noteFailure(line);
            ArchFallo = true;
            Eje_Sig();
            return;
        }
        Prb_Tamano(file, RemoteCheck::ofSize(fi.size()));
        Eje_Sig();
        return;
    }
    // So does the FTP listing for a file it holds.
    if (setup_.cfg.TipCon == TipConFtp && ftp_) {
        if (const auto n = ftp_->remoteSize(file)) {
            Prb_Tamano(file, RemoteCheck::ofSize(*n));
            Eje_Sig();
            return;
        }
    }
    // Otherwise the server is asked (HEAD over HTTP, SIZE over FTP); remoteChecked hands on.
    Download d;
    d.file = file;
    d.url = fileAddress(file);
    d.remoteName = file.toUpper();
    Transport& t = requireTransport();
    startTransfer();
    if (t.check(d)) return;
    transferActive_ = false;
    Prb_Tamano(file, RemoteCheck{});
    Eje_Sig();
}

void UpdateRun::remoteChecked(const RemoteCheck& answer)
{
    if (!takeTransferEnd("remoteChecked")) return;
    Prb_Tamano(ArchActual, answer);
    Eje_Sig();
}

void UpdateRun::Prb_Tamano(const QString& file, const RemoteCheck& answer)
{
    if (answer.answer == RemoteCheck::Answer::Fails) {
        // Over FTP a download that fails gives up the whole run; over HTTP the run goes on without it.
        const QString line = QStringLiteral("No se podría bajar ") + file + QStringLiteral(": ") + answer.why +
                             (setup_.cfg.TipCon == TipConFtp ? QStringLiteral("; la ejecución real se detendría aquí")
                                                             : QStringLiteral("; la ejecución real fallaría en esta descarga"));
        Log_Msg(line);
        noteFailure(line);
        ArchFallo = true;
        return;
    }
    QString size = QString::number(answer.size) + QStringLiteral(" bytes");
    if (answer.answer != RemoteCheck::Answer::Size) {
        size = QStringLiteral("tamaño desconocido hasta bajarlo");
        if (!answer.why.isEmpty()) size += QStringLiteral("; ") + answer.why;
    }
    Log_Msg(QStringLiteral("Se bajaría ") + file + QStringLiteral(" (") + size + u')');
    wouldFetch_.insert(file);
}

void UpdateRun::Tbj_Crear()
{
    const QString folder = setup_.cfg.DirTbj + setup_.VrsSis;
    if (QFileInfo(folder).isDir()) return;
    // A dry run creates nothing (its start said when it would), but fails where the real run
    // would fail to.
    int err = 0;
    if (setup_.dryRun) {
        err = folderMakeError(folder);
    } else if (::mkdir(kv::nativePath(folder).constData(), 0777) != 0) {
        err = errno;
        if (QFileInfo(folder).isDir()) err = 0;  // made meanwhile by another run
    }
    if (err != 0) {
        const QFileInfo parent(QDir::cleanPath(setup_.cfg.DirTbj));
        QString why;
        if (parent.exists() && !parent.isDir())
            why = QStringLiteral("DirTbj (") + kv::shownPath(setup_.cfg.DirTbj) + QStringLiteral(") es un archivo, no una carpeta");
        else if (!parent.exists())
            why = QStringLiteral("la carpeta que la contiene no existe");
        else if (err == EEXIST)
            why = QStringLiteral("hay un archivo con ese nombre");
        else
            why = kv::errnoText(err);
        throw kv::AppError(76, QStringLiteral("No se puede crear la carpeta de trabajo ") + kv::shownPath(folder) +
                                   QStringLiteral(": ") + why);
    }
}

void UpdateRun::Fte_Cop(const QString& file, const QString& source, const QString& destination, qint64 maxBytes)
{
    const QString from = Dir_Cmpl(source) + file;
    const QString folder = Dir_Cmpl(destination);
    const QString temp = folder + QStringLiteral("Temp.") + file;

    // The source is read in a thread of its own: a share that stops answering is given up after
    // EsperaRed seconds of silence, as a server is, and a signal is seen at once meanwhile.
    SourceReader reader(from);
    BodyFile out;
    const int silence = std::max(1, setup_.cfg.EsperaRed);
    QElapsedTimer heard;
    heard.start();
    int lastPercent = -1;
    const auto fail = [&](const QString& why) {
        out.discard();
        kv::removeOwnFile(temp);
        throw kv::AppError(75, why);
    };
    for (;;) {
        QByteArray block;
        const SourceReader::Wait w = reader.next(&block, 100);
        if (halt_ != Halt::None) {
            out.discard();
            kv::removeOwnFile(temp);
            throw Halted{};
        }
        if (w == SourceReader::Wait::Failed) {
            out.discard();
            kv::removeOwnFile(temp);
            throw kv::AppError(53, reader.error());
        }
        if (w == SourceReader::Wait::Pending) {
            if (heard.elapsed() > qint64(silence) * 1000)
                fail(QStringLiteral("La carpeta fuente no respondió en %1 segundos al leer %2").arg(silence).arg(kv::shownPath(from)));
            view_.processEvents();
            continue;
        }
        heard.restart();
        if (!out.isOpen()) {
            // The first word from the source: the file is there and is a file.
            if (!out.open(temp, DownloadLimits{maxBytes, setup_.cfg.VelMin, setup_.cfg.EsperaRed})) fail(out.error());
            if (!out.admits(reader.size())) fail(out.error());
        }
        if (w == SourceReader::Wait::End) break;
        if (!out.write(block.constData(), block.size())) fail(out.error());
        const qint64 total = reader.size();
        const int percent = total > 0 ? int(qMin<qint64>(100, out.onDisk() * 100 / total)) : 100;
        if (percent != lastPercent) {
            lastPercent = percent;
            view_.setStatus(file + QStringLiteral(" ") + QString::number(percent) + u'%');
        }
        view_.processEvents();
    }
    // The data on disk before the name points at it.
    if (!out.finish()) fail(out.error());
    view_.setStatus(QString());
    Arch_Colocar(temp, folder + file, QStringLiteral("Archivo Copiado"));
}

bool UpdateRun::Arch_Colocar(const QString& tempPath, const QString& finalPath, const QString& successLine)
{
    const QString file = QFileInfo(finalPath).fileName();
    const auto expected = expectedHash_.constFind(file);
    if (expected != expectedHash_.constEnd()) {
        sign::HashCheck check;
        try {
            check = hashFile(tempPath, file, *expected);
        } catch (...) {
            // Stopped, or the file could not be read: nothing unchecked is put in place.
            dropTemp(tempPath);
            throw;
        }
        if (!check.matches) {
            Log_Msg(QStringLiteral("!!Archivo ") + file + QStringLiteral(" no corresponde a la lista: sha256 esperado ") +
                    check.expected + QStringLiteral(", obtenido ") + check.actual);
            dropTemp(tempPath);
            BajasOk = false;
            ArchFallo = true;
            noteFailure(QStringLiteral("Archivo ") + file + QStringLiteral(" no corresponde al sha256 de la lista"));
            return false;
        }
        Log_Msg(QStringLiteral("sha256 correcto: ") + file);
    }
    // A package must be a whole zip before it stands for one: an error page, a body cut short.
    if (isPackageName(file)) {
        QString why;
        try {
            why = checkPackage(tempPath, file);
        } catch (...) {
            dropTemp(tempPath);
            throw;
        }
        if (!why.isEmpty()) {
            Log_Msg(QStringLiteral("!!Archivo ") + file + QStringLiteral(" no es un paquete válido: ") + why);
            dropTemp(tempPath);
            BajasOk = false;
            ArchFallo = true;
            noteFailure(QStringLiteral("Archivo ") + file + QStringLiteral(" no es un paquete válido"));
            return false;
        }
    }
    // Renamed over the old file: the final name always holds either the old file or the new
    // one, whole.
    if (::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(finalPath).constData()) != 0) {
        const int err = errno;
        throw kv::AppError(58, QStringLiteral("No se puede poner en su lugar ") + kv::shownPath(finalPath) +
                                   QStringLiteral(": ") + kv::errnoText(err));
    }
    // The new name on disk too.
    const kv::Fd dir{::open(QFile::encodeName(QFileInfo(finalPath).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    placed_.insert(file);
    if (expected != expectedHash_.constEnd()) hashChecked_.insert(file);
    if (!successLine.isEmpty()) Log_Msg(successLine);
    return true;
}

sign::HashCheck UpdateRun::hashFile(const QString& path, const QString& file, const QString& expected)
{
    const qint64 total = QFileInfo(path).size();
    const QString label = QStringLiteral("Comprobando ") + file + u' ';
    int lastPercent = -1;
    const auto progress = [&](qint64 done) {
        const int percent = total > 0 ? int(qMin<qint64>(100, done * 100 / total)) : 100;
        if (percent != lastPercent) {
            lastPercent = percent;
            view_.setStatus(label + QString::number(percent) + u'%');
        }
        view_.processEvents();
        return halt_ == Halt::None;
    };
    try {
        sign::HashCheck check = sign::checkFileSha256(path, expected, progress);
        view_.setStatus(QString());
        checkHalt();
        return check;
    } catch (const kv::AppError&) {
        view_.setStatus(QString());
        checkHalt();  // the hash was stopped because the run must end
        throw;
    }
}

QString UpdateRun::checkPackage(const QString& path, const QString& file)
{
    view_.setStatus(QStringLiteral("Comprobando ") + file);
    const QString why = packageProblem(path, [this] {
        view_.processEvents();
        checkHalt();
    });
    view_.setStatus(QString());
    return why;
}

bool UpdateRun::existingMatches(const QString& file)
{
    const auto expected = expectedHash_.constFind(file);
    if (hashChecked_.contains(file)) return true;
    const QString path = setup_.DirVrs + file;
    if (expected == expectedHash_.constEnd()) {
        // Without a hash, a package stands for the download only when it is a whole zip.
        if (!isPackageName(file)) return true;
        const QString why = checkPackage(path, file);
        if (why.isEmpty()) return true;
        Log_Msg(QStringLiteral("Archivo ") + file + QStringLiteral(" ya existe pero no es un paquete válido: ") + why +
                QStringLiteral("; se baja de nuevo"));
        return false;
    }
    QString why;
    try {
        const sign::HashCheck check = hashFile(path, file, *expected);
        if (check.matches) {
            hashChecked_.insert(file);
            return true;
        }
        why = QStringLiteral("no corresponde a la lista: sha256 esperado ") + check.expected + QStringLiteral(", obtenido ") +
              check.actual;
    } catch (const kv::AppError& e) {
        why = QStringLiteral("no se pudo comprobar: ") + e.description();
    }
    Log_Msg(QStringLiteral("Archivo ") + file + QStringLiteral(" ya existe pero ") + why + QStringLiteral("; se baja de nuevo"));
    return false;
}

void UpdateRun::removeFile(const QString& path)
{
    // A file the user marked read-only is not deleted (as the platform's plain delete refuses it),
    // nor anything that is not a regular file of the working folder's own (a link, whatever it
    // leads to; a FIFO; a second name of another file).
    if (kv::notOwnFileReason(path).isEmpty() && isReadOnlyFile(path))
        throw kv::AppError(75, QStringLiteral("No se puede borrar ") + kv::shownPath(path) +
                                   QStringLiteral(": el archivo es de solo lectura"));
    QString why;
    switch (kv::removeOwnFile(path, &why)) {
    case kv::RemoveStatus::Removed:
    case kv::RemoveStatus::Missing: return;
    default: throw kv::AppError(75, QStringLiteral("No se puede borrar ") + kv::shownPath(path) + QStringLiteral(": ") + why);
    }
}

void UpdateRun::Vrs_Limp(const QString& arg)
{
    // 1. The download just before came short: its older packages stay.
    if (ArchFallo) {
        Eje_Sig();
        return;
    }
    if (!setup_.dryRun) Log_Msg(QStringLiteral("Limpiando versiones viejas"));
    const qsizetype dot = arg.indexOf(u'.');
    const QString B = (dot < 0 ? arg : arg.left(dot)).toUpper();
    const auto N = dot < 0 ? std::optional<qint32>(0) : roundToInt32(leadingNumber(QStringView(arg).sliced(dot + 1)));
    if (!N || *N < 1) {
        Eje_Sig();
        return;
    }
    // Only packages of the component that the download before named (PROG.EXE, not PROG.DLL).
    const PackageName fetched = packageName(ArchActual);
    if (fetched.base != B) {
        Eje_Sig();
        return;
    }
    const QDir dir(setup_.DirVrs);
    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& x : files) {
        const PackageName p = packageName(x);
        if (!p.version) continue;
        if (p.base == B && p.component == fetched.component && *p.version < double(*N)) {
            if (setup_.dryRun) {
                Log_Msg(QStringLiteral("Se borraría ") + x);
                wouldDelete_ << x;
            } else
                removeFile(dir.filePath(x));
        }
    }
    Eje_Sig();
}

QString UpdateRun::readVerifiedList(QByteArray* list)
{
    const QString& sigName = sign::kSignatureFileName;
    // Only the list and the signature fetched by this run: an older pair left in the working
    // folder must not stand in for a fetch that failed.
    if (!placed_.contains(kListName))
        return kListName + QStringLiteral(" no se bajó en esta ejecución: sin una lista firmada no se baja nada");
    if (!placed_.contains(sigName))
        return sigName + QStringLiteral(" no se bajó en esta ejecución: sin la firma de la lista no se baja nada");
    const QString listPath = folderFor(kListName) + kListName;
    QString why;
    if (!kv::readWholeFile(listPath, kMaxListBytes, list, &why))
        throw kv::AppError(75, QStringLiteral("No se puede leer ") + kv::shownPath(listPath) + QStringLiteral(": ") + why);
    // A signature is one short line: a larger file is refused without reading all of it.
    const QString sigPath = folderFor(sigName) + sigName;
    QFile sigFile(sigPath);
    if (!sigFile.open(QIODevice::ReadOnly))
        throw kv::AppError(75, QStringLiteral("No se puede leer ") + kv::shownPath(sigPath) + QStringLiteral(": ") +
                                   sigFile.errorString());
    const QByteArray signature = sigFile.read(sign::kMaxSignatureFile + 1);
    if (sigFile.error() != QFileDevice::NoError)
        throw kv::AppError(75, QStringLiteral("No se puede leer ") + kv::shownPath(sigPath) + QStringLiteral(": ") +
                                   sigFile.errorString());
    const sign::ListVerification v = sign::verifyList(*list, signature, setup_.cfg.ClavePub);
    const QString refused = QStringLiteral("Lista ") + kListName + QStringLiteral(" rechazada, no se baja nada: ");
    if (!v.ok()) return refused + v.reason;

    // Signed for the version folder this installation asks for, and not before a list it took.
    const QString version = setup_.VrsSis + setup_.cfg.Pfj;
    if (v.binding.version != version)
        return refused + QStringLiteral("está firmada para la versión %1 y esta instalación es de la versión %2")
                             .arg(kv::printable(v.binding.version), kv::printable(version));
    const SeriesFile series(kv::programFolder() + u'/' + kSeriesFileName);
    std::optional<quint64> highest;
    if (!series.highest(version, &highest, &why))
        return QStringLiteral("No se puede leer %1: %2; no se baja nada").arg(QDir::toNativeSeparators(series.path()), why);
    if (highest && v.binding.serie < *highest)
        return refused + QStringLiteral("su serie %1 es anterior a la serie %2 que ya se aceptó para la versión %3 (una lista "
                                        "vieja servida de nuevo)")
                             .arg(v.binding.serie)
                             .arg(*highest)
                             .arg(kv::printable(version));
    // A dry run only checks the series; the real run records it.
    if (!setup_.dryRun && (!highest || v.binding.serie > *highest) && !series.record(version, v.binding.serie, &why))
        return QStringLiteral("No se puede guardar la serie de la lista en %1: %2; no se baja nada")
            .arg(QDir::toNativeSeparators(series.path()), why);
    acceptedSerie_ = v.binding.serie;
    return {};
}

void UpdateRun::refuseList(const QString& why)
{
    const QString refusal = QStringLiteral("Lista ") + kListName + QStringLiteral(" rechazada, no se baja nada: ") + why;
    Log_Msg(refusal);
    noteFailure(refusal);
    Script.clear();
    Eje_Sig();
}

void UpdateRun::LstComp_Arm()
{
    const QString path = folderFor(kListName) + kListName;
    // Bounds that no real list reaches (such a list would take the memory and the hours of the
    // machine): a larger list is refused whole, before it is read.
    if (const qint64 size = QFileInfo(path).size(); size > kMaxListBytes) {
        if (checking()) Log_Msg(QStringLiteral("LstComp_Arm"));
        refuseList(QStringLiteral("tiene %1 bytes, más de %2").arg(size).arg(kMaxListBytes));
        return;
    }
    QByteArray bytes;
    if (checking()) {
        // The list is read only once its signature verifies, from the same bytes.
        Log_Msg(QStringLiteral("LstComp_Arm"));
        const QString refusal = readVerifiedList(&bytes);
        if (!refusal.isEmpty()) {
            Log_Msg(refusal);
            noteFailure(refusal);
            Script.clear();
            Eje_Sig();
            return;
        }
        Log_Msg(QStringLiteral("Firma de %1 correcta (versión %2, serie %3)")
                    .arg(kListName, kv::printable(setup_.VrsSis + setup_.cfg.Pfj))
                    .arg(*acceptedSerie_));
    } else {
        if (!Arch_Exi(path)) {
            Eje_Sig();
            return;
        }
        QString why;
        if (!kv::readWholeFile(path, kMaxListBytes, &bytes, &why))
            throw kv::AppError(75, QStringLiteral("No se puede leer ") + kv::shownPath(path) + QStringLiteral(": ") + why);
        Log_Msg(QStringLiteral("LstComp_Arm"));
    }
    const QList<QByteArray> lines = kv::splitLines(bytes, nullptr);
    if (lines.size() > kMaxListLines) {
        refuseList(QStringLiteral("tiene %1 líneas, más de %2").arg(lines.size()).arg(kMaxListLines));
        return;
    }
    bool first = true;
    for (const QByteArray& raw : lines) {
        const ListLine line = parseListLine(kv::bytesToText(raw));
        if (line.kind == ListLine::Empty) continue;
        if (line.kind == ListLine::Invalid) {
            // The line as the server sent it, but never a line break or a terminal's control
            // sequence in the log, nor a line without end.
            Log_Msg(QStringLiteral("Formato Inválido:") + kv::printable(line.text));
            continue;
        }
        // The package's hash, when the line gives one. A line whose package cannot be checked
        // as its list asks is skipped: that component is not updated, which the run reports.
        const sign::LineHash hash = sign::lineHash(line.text);
        QString skip;
        if (hash.state == sign::LineHash::Malformed) {
            skip = QStringLiteral("Campo sha256 mal formado, se omite:");
        } else if (hash.state == sign::LineHash::Absent && checking()) {
            skip = QStringLiteral("Línea sin sha256 (ClavePub), se omite:");
        } else if (hash.state == sign::LineHash::Present) {
            const QString package = sign::packageFileName(line.name, line.version);
            const auto known = expectedHash_.constFind(package);
            if (known != expectedHash_.constEnd() && *known != hash.hex)
                skip = QStringLiteral("Otro sha256 para el mismo paquete, se omite:");
            else
                expectedHash_.insert(package, hash.hex);
        }
        if (!skip.isEmpty()) {
            Log_Msg(skip + kv::printable(line.text));
            noteFailure(skip + kv::printable(line.text));
            continue;
        }
        const qint32 V = line.version;
        const qint32 L = localVersion(line.name, kv::readMachineValue(kSuiteKey, line.name));
        Log_Msg(line.name + QStringLiteral(" VrsLoc:") + QString::number(L) + QStringLiteral(" VRsRmt:") + QString::number(V));
        if (V > L) {
            Cmd_Add(cleanupCommand(line.name, V), true);
            Cmd_Add(downloadCommand(line.name, V), true);
        }
        Listed& listed = listed_[line.name.toUpper()];
        if (listed.file.isEmpty() || V > listed.version) listed = {V, sign::packageFileName(line.name, V), V > L};
        if (first && setup_.cfg.AplFix) {
            Cmd_Add(QStringLiteral("LTMP"), false);
            Cmd_Add(QStringLiteral("APFX"), false);
        }
        first = false;
        checkHalt();
    }
    Eje_Sig();
}

// ---------------------------------------------------------------------------------------------
// LTMP and APFX: the package install.

void UpdateRun::TmpLimp()
{
    // What a cut download kept for the next run stays; in a dry run, so does what the real run's
    // downloads would take over (continue or write afresh).
    QSet<QString> keep = partial_.kept();
    if (setup_.dryRun)
        for (const QString& file : std::as_const(wouldFetch_))
            keep << QStringLiteral("Temp.") + file << QFileInfo(resume::recordPath(QStringLiteral("Temp.") + file)).fileName();
    // Only the program's own leftovers go: a link, a FIFO, a folder or a second name of another
    // file under a temporary name was not made by a download, and is left as it is.
    const QDir dir(setup_.DirVrs);
    QStringList leftAlone;
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (name.left(5).toUpper() != QLatin1String("TEMP.") || keep.contains(name)) continue;
        const QString path = dir.filePath(name);
        if (const QString why = kv::notOwnFileReason(path); !why.isEmpty()) {
            leftAlone << QStringLiteral("No se borra %1: %2; se deja como está").arg(kv::shownPath(path), why);
            keep << name;
        }
    }
    const QStringList deleted = tarvex::TmpLimp(setup_.DirVrs, *this, setup_.dryRun, keep);
    for (const QString& line : std::as_const(leftAlone)) Log_Msg(line);
    if (setup_.dryRun) wouldDelete_ << deleted;
    Eje_Sig();
}

bool UpdateRun::mayUnpack(const QString& path, const QString& name)
{
    if (!checking()) return true;
    const auto expected = expectedHash_.constFind(name);
    if (expected == expectedHash_.constEnd()) {
        // Left by an earlier run, or its line was skipped: nothing vouches for it.
        Log_Msg(QStringLiteral("Paquete ") + name + QStringLiteral(" no figura en la lista verificada, no se desempaqueta"));
        return false;
    }
    if (hashChecked_.contains(name)) return true;
    QString why;
    try {
        const sign::HashCheck check = hashFile(path, name, *expected);
        if (check.matches) {
            hashChecked_.insert(name);
            return true;
        }
        why = QStringLiteral("no corresponde a la lista verificada (sha256 esperado ") + check.expected +
              QStringLiteral(", obtenido ") + check.actual + u')';
    } catch (const Halted&) {
        throw InstallStopped{};
    } catch (const kv::AppError& e) {
        why = QStringLiteral("no se pudo comprobar (") + e.description() + u')';
    }
    const QString line = QStringLiteral("Paquete ") + name + u' ' + why + QStringLiteral(", no se desempaqueta");
    Log_Msg(line);
    noteFailure(line);
    return false;
}

void UpdateRun::Fix_Apl()
{
    // Packages from the server are never unpacked over the system's own files, nor a KV_Morvik.exe
    // started from there, however DirFix is spelled or linked (left empty it completes to the
    // root of the file system).
    if (const QString why = fixFolderProblem(setup_.cfg.DirFix); !why.isEmpty()) {
        const QString line =
            setup_.cfg.DirFix == QLatin1String("/")
                ? QStringLiteral("La carpeta de fixes (DirFix) está vacía o es la raíz del sistema de archivos: "
                                 "no se desempaqueta nada")
                : QStringLiteral("La carpeta de fixes (DirFix) ") + kv::shownPath(setup_.cfg.DirFix) + u' ' + why +
                      QStringLiteral(": no se desempaqueta nada");
        Log_Msg(line);
        noteFailure(line);
        Eje_Sig();
        return;
    }
    QList<ListedPackage> listed;
    for (const Listed& l : std::as_const(listed_)) listed << ListedPackage{l.file, l.required, wouldFetch_.contains(l.file)};
    FixAplResult r;
    try {
        r = tarvex::Fix_Apl(setup_.DirVrs, setup_.cfg.DirFix, listed, *this, setup_.dryRun, wouldDelete_);
    } catch (const InstallStopped&) {
        throw Halted{};  // the run ends here, as told; KV_Morvik.exe is not started
    }
    if (r.applied && !setup_.dryRun) installed_ = int(r.unpacked.size());
    if (!r.failed.isEmpty())
        noteFailure(!r.reason.isEmpty() ? r.reason
                                        : QStringLiteral("Error desempaquetando ") + r.failed.join(QStringLiteral(", ")) +
                                              QStringLiteral(": actualización no aplicada"));
    else if (!r.programStarted)
        noteFailure(QStringLiteral("Error ejecutando ") + setup_.cfg.DirFix + QStringLiteral("KV_Morvik.exe"));
    Eje_Sig();
}

}  // namespace tarvex
