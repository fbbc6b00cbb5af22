#pragma once
// The Ftp transport (connection type 1): CONN and BAJA of a run over the window's FTP component.
//
// CONN is a chain of the component's operations, each started by the event that ends the one
// before: connect -> change to the folder VrsSis + Pfj -> ask for the current folder -> list it
// -> hand on. A failed connect, folder change or folder query abandons the run; a failed listing
// is logged and the run goes on (without the remote sizes, so without percentages). BAJA downloads
// the remote name into the temporary file, shows "NN%" in the status label while it arrives when
// the listing gave the file's size, and ends with "Archivo salvado" or, on failure, abandons the
// run. Before each of these failure lines the component's own description of the failure is
// logged, so that an unattended run says why.

#include "ftpclient.h"
#include "transport.h"

#include <QObject>
#include <memory>

namespace tarvex {

class FtpTransport : public Transport {
public:
    // The connection time-out that CONN gives the component, in seconds.
    static constexpr int kConnectTimeout = 120;

    // Over an FTP component that outlives the transport.
    FtpTransport(FtpClient& client, TransportHost& host, TransportConfig config);
    // Over an FTP component of its own, which lives as long as the transport.
    FtpTransport(std::unique_ptr<FtpClient> client, TransportHost& host, TransportConfig config);
    ~FtpTransport() override;

    void connect() override;
    void fetch(const Download& d) override;
    std::optional<qint64> remoteSize(const QString& file) const override;
    // SIZE of the remote name, for a file the listing does not hold.
    bool check(const Download& d) override;
    void cancel() override;
    void endSession() override;

    // The status label while a file arrives: the whole part of bytes * 100 / size, then "%"
    // (never above 100: the file may have grown since the listing).
    static QString progressText(qint64 bytes, qint64 size);
    // "arStatusOk", "arStatusError", "arStatusTimeOut", "arStatusCancel"; empty for other values.
    static QString statusName(int status);
    // The text of the box that reports the end of the session.
    static QString quitSessionText(int status);

private:
    enum class Step { Idle, Connecting, ChangingFolder, AskingFolder, Listing, Downloading, Checking };

    void onConnect(int status);
    void onSetCurrentDirectory(int status);
    void onGetCurrentDirectory(int status);
    void onEnumFiles(int status);
    void onDownloadFile(int status);
    void onFileSize(int status);
    void onProgress(qint64 bytes);
    void onQuitSession(int status);
    // True when the event is the end of an operation that cancel() stopped.
    bool stale(int status);
    void abandon(const QString& line);

    std::unique_ptr<FtpClient> owned_;
    FtpClient& client_;
    TransportHost& host_;
    TransportConfig config_;
    QObject context_;        // owns the connections to the component's events
    Step step_ = Step::Idle;
    int cancelled_ = 0;      // ends of cancelled operations still to come
    bool quitting_ = false;
    qint64 size_ = 0;        // TamRemoto of the download in progress; 0 when unknown
    qint64 from_ = 0;        // where the download in progress goes on from (REST); 0 from the start
    quint64 fetchGen_ = 0;   // changes with every fetch() and cancel()
};

}  // namespace tarvex
