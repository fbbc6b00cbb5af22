#pragma once
// The contract between the run driver and the transports that carry its downloads.
//
// A run is an action script whose commands run one after the other. CONN (Ftp, Http2) and BAJA
// (every network type) start a transfer on a transport and return; the transport reports the end
// of that transfer through exactly one call on its TransportHost, and that call hands on to the
// next command. So every connect() ends with exactly one of connected(), abandonRun() or
// stopRun(), and every fetch() with exactly one of downloadComplete(), downloadShort(),
// abandonRun() or stopRun(), whatever happens on the wire (a silent server included: every wait
// has a time-out).
//
// A dry run asks instead of fetching: check() ends with exactly one remoteChecked() (never with
// another host call), under the same rules.
//
// Calls on the host come from the window's event loop, never from inside connect() or fetch()
// themselves, so that a command always returns before the next one starts.

#include "proxy.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

namespace tarvex {

// What the run tells a transport when it creates it. The values are the settings of section CFG
// as the run holds them.
struct TransportConfig {
    QString server;           // Srv as stored: "host" or "host:port", for HTTP maybe after a scheme (srvScheme)
    QString VrsSis;           // the installed system version (remote folder name)
    QString Pfj;              // suffix of the remote version folder
    int waitSeconds = 60;     // EsperaRed: a transfer, connection or command silent this long is abandoned
    QString caFile;           // CertCA: certificate authorities (PEM) trusted for https besides the system's
    int minRate = 0;          // VelMin: bytes per second a transfer must average over waitSeconds (0: no bound)
    ProxyRoutes proxy;        // Proxy: the HTTP proxy of each connection (none: straight to the server)
};

// Srv of the HTTP types may begin with a scheme: "https://" or "http://", in any case. Returns the
// scheme in lower case ("https" or "http") and sets *rest to what follows it, blanks around the
// setting dropped. Without a scheme it returns the empty text and *rest is srv as it stands.
inline QString srvScheme(const QString& srv, QString* rest)
{
    const QString text = srv.trimmed();
    for (const char* scheme : {"https", "http"}) {
        const QString prefix = QLatin1String(scheme) + QLatin1String("://");
        if (text.startsWith(prefix, Qt::CaseInsensitive)) {
            *rest = text.mid(prefix.size());
            return QLatin1String(scheme);
        }
    }
    *rest = srv;
    return QString();
}

// One file to fetch (one BAJA).
struct Download {
    QString file;         // ArchActual: the name as the BAJA gives it, e.g. "PROG.EXE.13.ZIP"
    QString tempPath;     // ArchTemp: DirVrs + "Temp." + file; the transport writes the body here
    QString url;          // the HTTP address (Http, Http2)
    QString remoteName;   // the FTP remote name (file in upper case)
    qint64 maxBytes = 0;  // a larger body is a failed download (0: the free space alone bounds it)
    // A package: a cut download keeps what arrived in tempPath (the run decides whether it stays
    // for the next run, see resume.h); otherwise the transport deletes it.
    bool resumable = false;
    // Set by the run when an earlier run left tempPath to go on from: its length, what the server
    // said of the file then (an ETag or Last-Modified for If-Range; Ftp: the listing's size and
    // date), and the whole length it gave. resumeFrom 0: from the start.
    qint64 resumeFrom = 0;
    QByteArray validator;
    qint64 resumeTotal = 0;
};

// What the server says of a file without sending it (the dry run's question: HEAD over HTTP, SIZE
// over FTP). A size is never more than a figure to show.
struct RemoteCheck {
    enum class Answer {
        Size,      // the file is there, `size` bytes
        NoSize,    // the file is there; its size was not said, or not believably (`why`)
        Fails,     // the server says the file is not there (404, 410, 550), or answers in a way the
                   // download would fail on too (a redirect the transport does not follow): `why`
        Unasked,   // the server could not be asked or did not say (HEAD refused, no answer): `why`
    };
    Answer answer = Answer::Unasked;
    qint64 size = -1;
    QString why;

    // Sizes beyond this are not believed (a reply that is garbled or made up).
    static constexpr qint64 kMaxBelievable = qint64(1) << 50;
    // A size as a server gave it (-1: none): Size when believable, NoSize otherwise.
    static RemoteCheck ofSize(qint64 size)
    {
        if (size < 0) return {Answer::NoSize, -1, QStringLiteral("el servidor no dice el tamaño")};
        if (size > kMaxBelievable) return {Answer::NoSize, -1, QStringLiteral("el servidor dio un tamaño no creíble")};
        return {Answer::Size, size, {}};
    }
};

// What a transport sees of the run that drives it. The run implements it.
class TransportHost {
public:
    virtual ~TransportHost() = default;

    // A line of the run's log (log box and, when GrdLog is on, the daily file).
    virtual void Log_Msg(const QString& text) = 0;
    // The transfer status label lblSt; the empty text clears it.
    virtual void setStatus(const QString& text) = 0;
    // A message box (style 16 critical, 48 warning, 64 information) interactively; in an
    // unattended run the text is logged instead, so that nothing waits for a person.
    virtual void message(const QString& text, int style, const QString& title) = 0;

    // A failure that does not end the command (a listing that failed while the connection goes
    // on): the transport has logged it; an unattended run then ends with a non-zero status.
    virtual void noteFailure(const QString& why) = 0;

    // --- Ends of a CONN ------------------------------------------------------------------------
    // The connection is up: hand on to the next command.
    virtual void connected() = 0;

    // --- Ends of a BAJA ------------------------------------------------------------------------
    // The whole body is in tempPath. The run checks it, puts it in place over DirVrs + file
    // (renaming over the old file, never deleting it first), logs successLine when it is not
    // empty ("Archivo salvado" over Ftp), and hands on. A failure there is the run's to report.
    virtual void downloadComplete(const QString& successLine) = 0;
    // The body came short or the transfer failed (Http, Http2): the run logs
    // "!!Archivo <file> incompleto, reintentar (<received>/<expected>)", deletes tempPath, keeps
    // the old file, clears BajasOk, sets ArchFallo, and hands on; the run goes on.
    virtual void downloadShort(qint64 received, qint64 expected) = 0;
    // A resumable download (Download::resumable): the body is about to be written to tempPath,
    // from `from` on (the server goes on where the earlier run stopped) or from the start (0), and
    // what the server says of the file: the validator and the whole length (empty and 0 when it
    // says nothing a resume could rely on). Not an end: the transfer goes on.
    virtual void bodyStarts(qint64 from, const QByteArray& validator, qint64 total)
    {
        (void)from, (void)validator, (void)total;
    }

    // --- End of a check() ----------------------------------------------------------------------
    virtual void remoteChecked(const RemoteCheck& answer) = 0;

    // --- Ends of a CONN or a BAJA ---------------------------------------------------------------
    // Gives up the whole run: logs the line ("Error conectando", "Error bajando el archivo", ...),
    // drops the rest of the script and hands on, so that the run ends with "Fin"; an unattended
    // run then ends with a non-zero status.
    virtual void abandonRun(const QString& line) = 0;
    // Stops the run as a failure caught by the driver does: "Error: " + description, nothing hands
    // on; an unattended run then ends with a non-zero status.
    virtual void stopRun(const QString& description) = 0;
};

// One transport (Ftp, Http or Http2). Created by the run for its connection type; lives as long as
// the window (the FTP client exists from start-up to the window's unload, whatever the type).
class Transport {
public:
    virtual ~Transport() = default;

    // CONN: open the connection (Ftp: connect, change to VrsSis + Pfj, read the current folder,
    // list it; Http2: connect the socket). Ends with exactly one host call (see above).
    virtual void connect() = 0;
    // BAJA: fetch one file into d.tempPath. Ends with exactly one host call (see above).
    virtual void fetch(const Download& d) = 0;
    // The size of a remote file from the last listing (Ftp), without regard to case; nothing when
    // the transport keeps no listing or the file is not in it.
    virtual std::optional<qint64> remoteSize(const QString& file) const { (void)file; return std::nullopt; }
    // A dry run's question about one file (d as for fetch; nothing is written anywhere). Returns
    // false, with no host call to follow, when this transport has no way to ask.
    virtual bool check(const Download& d) { (void)d; return false; }
    // "Salir": stop what is in progress; no host call follows.
    virtual void cancel() = 0;
    // The end of a run and "Salir": end the session (Ftp_Cerrar); nothing for the HTTP types.
    virtual void endSession() {}
};

}  // namespace tarvex
