#pragma once
// A run of the updater: the action script and its driver, the component list, the downloads
// and their bookkeeping.
//
// The run is started by Eje_Ini with the script "CONN|BAJA:LSTCOMP.TXT|ARML" (Ftp, Http2) or
// "BAJA:LSTCOMP.TXT|ARML" (Http, Directorio). Eje_Sig takes one command at a time off the front
// and runs it; every command hands on (calls Eje_Sig) exactly once when it has finished. Commands
// that finish at once hand on inside Eje_Sig's loop; commands that start a transfer return, and
// the transport's end (a TransportHost call) hands on later from the event loop. An empty script
// ends the run with "Fin"; a failure inside a command ends it with "Error: " and its description.
//
// Checks. A list line may carry the SHA-256 of its package ("PROG.EXE|13|sha256=<64 hex>"): such
// a package is hashed after its download and before it is put in place, and one that does not
// match is a failed download. With ClavePub set the run also fetches the list's signature
// ("BAJA:LSTCOMP.SIG" right after "BAJA:LSTCOMP.TXT"), uses the list only when the signature of
// this run verifies it for the installation's version folder (VrsSis & Pfj) with a series not
// below the highest it took for that folder (kept in Tarvex.series), skips its lines that carry
// no hash, and lets APFX unpack only packages that match the verified list.
//
// A dry run ("/P") runs the same script: the list and its signature are fetched into a temporary
// folder of the run and checked, and every other command says what it would do ("Se bajaría",
// "Se borraría", the install planned file by file) and changes nothing.

#include "install.h"
#include "resume.h"
#include "run_view.h"
#include "settings.h"
#include "transport_hook.h"
#include "worklock.h"

#include <QHash>
#include <QSet>
#include <QTemporaryDir>
#include <QString>
#include <memory>
#include <optional>

namespace tarvex::sign {
struct HashCheck;
}

namespace tarvex {

// What a run works with, fixed when it starts: a change made in the configuration dialog during
// a run applies to the next one.
struct RunSetup {
    Settings cfg;     // DirFix, DirTbj completed by Dir_Cmpl
    QString VrsSis;   // installed system version
    QString DirVrs;   // DirTbj + VrsSis + "/"
    QString failure;  // a setting the run needs could not be read: the run stops at once with it
    // A dry run ("/P"): the list (and its signature) is fetched into a temporary folder and
    // checked, and every other step only says what it would do; the working and fix folders
    // are left as they are.
    bool dryRun = false;
};

class UpdateRun : public TransportHost, public InstallHost {
public:
    UpdateRun(RunView& view, TransportFactory factory);
    ~UpdateRun() override;

    // --- Run state -----------------------------------------------------------------------------
    QString Script;
    bool BajasOk = true;
    bool ArchFallo = false;
    QString ArchActual;
    QString ArchTemp;
    qint64 TamRemoto = 0;

    // --- The driver ------------------------------------------------------------------------------
    void Eje_Ini(const RunSetup& setup);
    void Eje_Sig();
    void Cmd_Add(const QString& command, bool front);

    // --- Commands ------------------------------------------------------------------------------
    void LstComp_Arm();                   // ARML
    void Srv_Conectar();                  // CONN
    void Baj_Arch(const QString& file);   // BAJA
    void Vrs_Limp(const QString& arg);    // LIMP
    void TmpLimp();                       // LTMP
    void Fix_Apl();                       // APFX
    // Copies source folder + file into the destination folder under "Temp." + file, then puts it
    // in place as a completed download is (checked against the list's hash first).
    // Only a regular file is copied; a source silent for EsperaRed seconds, slower than VelMin or
    // larger than maxBytes (0: no bound) or than the free space fails the copy.
    void Fte_Cop(const QString& file, const QString& source, const QString& destination, qint64 maxBytes = 0);
    static bool Arch_Exi(const QString& path);
    void Tbj_Crear();
    // BAJA of a package in a dry run: whether it would be fetched, and its size when the source
    // tells it without a download (the shared folder, the FTP listing) or when asked (HEAD over
    // HTTP, SIZE over FTP for a file the listing does not hold). A file the server says is not
    // there is a download that would fail.
    void Prb_Baja(const QString& file);
    // The line of the dry run for what the source said of a package it would fetch.
    void Prb_Tamano(const QString& file, const RemoteCheck& answer);

    // --- The FTP client of the window (vxFtpClient) ----------------------------------------------
    // Created at start-up with the settings known then, and again at the start of every Ftp run.
    void createFtpClient(const TransportConfig& config);
    Transport* vxFtpClient() const { return ftp_.get(); }
    // Ends the FTP session when there is an FTP client.
    void Ftp_Cerrar();
    // Releases the FTP client (the window's unload).
    void releaseFtpClient() { ftp_.reset(); }

    // --- Ending from outside -------------------------------------------------------------------
    // "Salir": stops what is in progress without another line; the program ends.
    void quit();
    // A termination signal: the run ends promptly with the line, as a failed run.
    void interrupt(const QString& line);

    // --- What the run did ------------------------------------------------------------------------
    bool running() const { return running_; }
    // Something failed on the way (a download, the connection, a stop, ...): an unattended run
    // ends with a non-zero status.
    bool failed() const { return failed_; }
    // The first failure, for standard error in an unattended run.
    const QString& failure() const { return failure_; }
    // Records a failure found outside the run's own commands (package install).
    void noteFailure(const QString& why) override;
    const RunSetup& setup() const { return setup_; }
    // Packages this run fetched (put in place), and installed into the fix folder.
    int fetchedPackages() const;
    int installedPackages() const { return installed_; }
    // With ClavePub: the series of the signed list that this run accepted.
    std::optional<quint64> acceptedSerie() const { return acceptedSerie_; }
    TransportConfig transportConfig() const;

    // --- TransportHost -------------------------------------------------------------------------
    void Log_Msg(const QString& text) override;
    void setStatus(const QString& text) override;
    void message(const QString& text, int style, const QString& title) override;
    void processEvents() override;
    // The install's check between packages and files: "Salir" or a termination signal.
    bool stopRequested() const override { return halt_ != Halt::None; }
    // With ClavePub, only packages that match the verified list of this run are unpacked.
    bool mayUnpack(const QString& path, const QString& name) override;
    // ClavePub is set: the list must be signed, and only hashed packages are fetched and installed.
    bool checking() const { return !setup_.cfg.ClavePub.isEmpty(); }
    void connected() override;
    void downloadComplete(const QString& successLine) override;
    void downloadShort(qint64 received, qint64 expected) override;
    void remoteChecked(const RemoteCheck& answer) override;
    void bodyStarts(qint64 from, const QByteArray& validator, qint64 total) override;
    void abandonRun(const QString& line) override;
    void stopRun(const QString& description) override;

private:
    enum class Halt { None, Quit, Signal };
    struct Halted {};  // thrown from a long step when the run must end at once

    void dispatch(const QString& command);
    void endRun();
    void stop(const QString& description);
    void finishHalted();
    void cancelTransfer();
    void checkHalt() const;
    // Accepts the end of the transfer in progress; false for a call that belongs to none.
    bool takeTransferEnd(const char* what);
    Transport& requireTransport();
    void startTransfer();
    // A package over the network may resume: goes on from what an earlier run kept of it, or
    // starts afresh (see resume.h).
    void prepareResume(Download& d);
    // The body of a download that resumed is whole only at the length the server gave: one that
    // is not is a failed download (logged, its temporary file deleted) and false is returned.
    bool wholeLength(const QString& tempPath);
    // Deletes a temporary file that failed its checks (named in the log when it held bytes of an
    // earlier run).
    void dropTemp(const QString& tempPath);
    // Puts a complete temporary file in place over the final name and logs the success line.
    // When the list gave the file a hash, the file is checked first: one that does not match is
    // a failed download (both hashes logged, the temporary file deleted, the old file kept,
    // BajasOk false, ArchFallo true), and false is returned.
    bool Arch_Colocar(const QString& tempPath, const QString& finalPath, const QString& successLine);
    // The SHA-256 of a file against the expected one, letting events run between blocks (the
    // status label shows the progress). Throws Halted when the run is told to end meanwhile,
    // kv::AppError when the file cannot be read.
    sign::HashCheck hashFile(const QString& path, const QString& file, const QString& expected);
    // Why a package is not a whole zip (empty when it is), letting events run meanwhile; throws
    // Halted when the run is told to end.
    QString checkPackage(const QString& path, const QString& file);
    // Whether a file already in the working folder may stand for this run's download: a package
    // must match the list's hash when the list gives one, else be a whole zip (a refusal is
    // logged).
    bool existingMatches(const QString& file);
    // With ClavePub: the list of this run, verified against the signature of this run; the
    // reason it cannot be used otherwise.
    QString readVerifiedList(QByteArray* list);
    static void removeFile(const QString& path);
    // The HTTP address of a file of the version folder.
    QString fileAddress(const QString& file) const;
    // Where a file of the run lives: the working folder; in a dry run the list and its signature
    // go to a temporary folder of the run instead.
    QString folderFor(const QString& file) const;
    // Releases what a run holds: the lock of the working folder, the dry run's temporary folder.
    void closeRun();
    // The list cannot be used: one line, nothing fetched or installed, the run ends with "Fin".
    void refuseList(const QString& why);

    RunView& view_;
    TransportFactory factory_;
    std::unique_ptr<Transport> ftp_;    // vxFtpClient
    std::unique_ptr<Transport> other_;  // the Http or Http2 transport of the current run
    RunSetup setup_;
    ProxyRoutes proxy_;   // the proxies of this run's connections
    WorkLock lock_;
    // For each component of this run's list (name in upper case): the package of the version the
    // list names (the highest when it is listed twice), which APFX installs.
    struct Listed {
        qint32 version = 0;
        QString file;
        bool required = false;  // older here: fetched by this run
    };
    QHash<QString, Listed> listed_;
    QSet<QString> wouldFetch_;                // dry run: the packages the real run would fetch
    QStringList wouldDelete_;                 // dry run: the files the real run would delete before APFX
    std::unique_ptr<QTemporaryDir> scratch_;  // dry run: where the list is fetched to
    std::optional<quint64> acceptedSerie_;  // the series of this run's signed list, once accepted
    int installed_ = 0;
    QHash<QString, QString> expectedHash_;  // package file name -> SHA-256 from this run's list
    QSet<QString> hashChecked_;             // packages that matched their hash in this run
    QSet<QString> placed_;                  // files put in place in this run
    resume::Partial partial_;               // the temporary file of the download in progress
    QString interruptLine_;
    QString failure_;
    Halt halt_ = Halt::None;
    bool running_ = false;
    bool dispatching_ = false;
    bool handedOn_ = false;
    bool transferActive_ = false;
    bool failed_ = false;
};

}  // namespace tarvex
