#pragma once
// The FTP component of tarvex: one anonymous FTP session over libcurl, driven by the event loop
// of the thread that owns it (the window's).
//
// Every operation is asynchronous: the call returns at once and the operation ends with exactly
// one event carrying a status (AsyncResultStatus). Only one operation runs at a time; one started
// while another runs ends at once with arStatusError. Events are delivered from the event loop,
// never from inside the call that started the operation.
//
// The session keeps one control connection, reused by every operation: connect and log in,
// change folder (CWD), ask for the current folder (PWD), list it (MLSD, or LIST on servers that
// do not know MLSD), download a file (passive mode; the data connection goes to the control
// connection's address whatever the server's PASV reply says), end the session (QUIT). If the
// server closed the connection between operations, the next one logs in again by itself.
//
// Through an HTTP proxy (setProxyRoutes), the control connection and every data connection are
// tunnels that the proxy opens with CONNECT, with the proxy's credentials (Basic); without one,
// every connection goes straight to the server, whatever the environment's proxy variables say.
//
// Nothing waits forever: a connection must be up and logged in within timeout() seconds, and any
// operation whose server stays silent (no reply, no data) for idleTimeout() seconds ends with
// arStatusTimeOut.

#include "body_file.h"
#include "ftplisting.h"
#include "proxy.h"

#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace tarvex {

// The status that ends every operation.
enum AsyncResultStatus : int {
    arStatusOk = 0,
    arStatusError = 1,
    arStatusTimeOut = 2,
    arStatusCancel = 3,
};

// The last failure of the component.
struct FtpError {
    qint64 number = 0;     // the server's reply code when it refused, otherwise libcurl's code
    QString description;   // a sentence for the log or a message box
};

class FtpClient : public QObject {
    Q_OBJECT
public:
    explicit FtpClient(QObject* parent = nullptr);
    ~FtpClient() override;
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Seconds that a connection (TCP connection and login) may take in all. Default 120.
    void setTimeout(int seconds);
    int timeout() const;
    // Seconds of silence of the server that any operation accepts before it ends with
    // arStatusTimeOut. Default 60.
    void setIdleTimeout(int seconds);
    int idleTimeout() const;
    // The server: "host", "host:port" (default port 21), "[IPv6]:port". Used by Connect.
    void setRemoteHost(const QString& server);
    QString remoteHost() const;
    // The proxies of the connections (the one for "ftp" and the server is used). Used by Connect.
    void setProxyRoutes(const ProxyRoutes& routes);

    // Opens a new session (any earlier one is dropped) and logs in anonymously. -> OnConnect
    void Connect();
    // Changes the current folder; a relative path is taken from the current folder, one that
    // starts with "/" from the server's root. -> OnSetCurrentDirectory
    void SetCurrentDirectory(const QString& folder);
    // Asks the server for the current folder (currentDirectory() then holds its answer).
    // -> OnGetCurrentDirectory
    void GetCurrentDirectory();
    // Lists the plain files of the current folder into files(). -> OnEnumFiles
    void EnumFiles();
    // Downloads the file remoteName of the current folder into localPath, with
    // OnDataTransferProgress while it arrives. The file is made afresh (an earlier download's file
    // under that name goes first; a link, a FIFO or a second name of another file there fails the
    // download and stays as it is) and is on the disk when the download ends well; a failed
    // download removes it. The download keeps the limits (see BodyFile); a
    // size known beforehand (the listing's, expectedSize > 0) must be the size received, also
    // when the server does not answer SIZE. With resumeFrom > 0 the file is the one an earlier
    // download left with that many bytes, and the server is asked to go on after them (REST);
    // expectedSize and the limits count the whole file. With keepPartial a failed or cancelled
    // download leaves what arrived in the file, for the caller to keep or delete; when the server
    // ended the data of a download that went on after REST short of the whole file,
    // restDisowned() tells the caller that nothing of the file can be kept. -> OnDownloadFile
    void DownloadFile(const QString& remoteName, const QString& localPath, const DownloadLimits& limits = {},
                      qint64 expectedSize = 0, qint64 resumeFrom = 0, bool keepPartial = false);
    // Asks the server for the size of the file remoteName of the current folder (SIZE), reading
    // nothing of it; fileSize() then holds the answer, -1 when the server gave none. A file the
    // server says is not there (550) ends with arStatusError, and fileNotThere() holds the
    // server's reply (empty otherwise). -> OnFileSize
    void FileSize(const QString& remoteName);
    qint64 fileSize() const;
    QString fileNotThere() const;
    // Whether the last download went on after an earlier one's bytes (REST) and the server ended
    // its data with the file short of the length it gave: whether the bytes came from where they
    // were asked for cannot be told, so no part of what the file holds can be trusted.
    bool restDisowned() const;
    // Stops the operation in progress, which then ends with arStatusCancel. The connection is
    // dropped (the next operation logs in again). Nothing happens when no operation runs.
    void Cancel();
    // Ends the session (QUIT). With no session open it ends at once with arStatusOk.
    // -> OnQuitSession
    void QuitSession();

    bool busy() const;
    // Whether a logged-in control connection is open.
    bool sessionOpen() const;
    // The server's answer to the last GetCurrentDirectory.
    QString currentDirectory() const;
    // The files of the last successful listing.
    const QList<FtpFileEntry>& files() const;
    // The entry of the last listing with that name, without regard to case.
    std::optional<FtpFileEntry> file(const QString& name) const;
    const FtpError& LastError() const;

signals:
    void OnConnect(int AsyncResultStatus);
    void OnSetCurrentDirectory(int AsyncResultStatus);
    void OnGetCurrentDirectory(int AsyncResultStatus);
    void OnEnumFiles(int AsyncResultStatus);
    void OnDownloadFile(int AsyncResultStatus);
    void OnFileSize(int AsyncResultStatus);
    void OnDataTransferProgress(qint64 lngBytesTransferred);
    void OnQuitSession(int AsyncResultStatus);

private:
    class Session;
    std::unique_ptr<Session> s_;
};

}  // namespace tarvex
