#pragma once
// KV_Tarvex ("Obtener Actualización"): the only window of tarvex. It loads the settings and the
// installed system version at start-up, offers four toolbar commands, shows every step of a run
// in its log box, and ends when the user presses "Salir" or, in an unattended run ("/S"), when
// the run ends.

#include "settings.h"
#include "update_run.h"

#include <QMainWindow>
#include <QString>

class QAction;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolBar;

namespace tarvex {

// Exit status of the process, so that a scheduler can tell what happened to an unattended run.
enum ExitStatus : int {
    ExitOk = 0,            // the run reached "Fin" and nothing failed; or the window was closed
    ExitRunFailed = 1,     // a download, the connection, the list, the install or a step failed
    ExitBadSettings = 2,   // a setting of Tarvex.ini does not convert: nothing was done
    ExitNoDisplay = 3,     // the window was asked for on a machine without a display
    ExitFolderBusy = 4,    // another run is working in the same working folder: nothing was done
    ExitSignalBase = 128,  // ended by a termination signal: 128 + its number (143 SIGTERM, 130 SIGINT)
};

class KV_Tarvex : public QMainWindow, public RunView {
    Q_OBJECT
public:
    // The window of the program; the factory gives the network transports (the program's own
    // unless a test passes another).
    explicit KV_Tarvex(TransportFactory factory = {}, QWidget* parent = nullptr);
    ~KV_Tarvex() override;

    // Started with "/S": the run starts during start-up and the program ends with it.
    bool Auto = false;
    // Started with "/P" (Auto is set too): the run is a dry run, which changes nothing and says
    // what a real run would do.
    bool Prueba = false;

    // Start-up: the FTP client, "VrsSis", the settings, the folders, and the run when Auto.
    void Form_Load();
    // Undoes (or finishes) an install into the fix folder that a killed program left; logs what
    // it found.
    void Fix_Rev();
    // Releases the FTP client. Closing the window calls it.
    void Form_Unload();
    // The layout rules, in twips.
    void Form_Resize();

    // The toolbar's tools, by Id (compared case-sensitively).
    void atbPro_ToolClick(const QString& id);
    void DlgCfg_Dsp();
    void Eje_Ini();
    // "Respaldar Fix" and "Aplicar Kavrin": the package install is wired here.
    void Fix_Resp();
    void Kavrin_Eje();
    // "Salir": stops the FTP client, ends its session and ends the program at once.
    void cmdCancel_Click();
    // A termination signal (SIGTERM, SIGINT).
    void onSignal(int signalNumber);

    // RunView.
    void Log_Msg(const QString& text) override;
    void setStatus(const QString& text) override;
    void message(const QString& text, int style, const QString& title) override;
    void setDownloadAvailable(bool available) override;
    void runEnded(RunEnd end) override;
    void processEvents() override;

    // Program-wide values.
    Settings cfg;
    QString VrsSis;
    QString ArchIni;
    QString DirVrs;

    UpdateRun& run() { return run_; }
    Transport* vxFtpClient() const { return run_.vxFtpClient(); }
    // Start-up stopped at a setting that does not convert.
    bool startupFailed() const { return startupFailed_; }
    // The settings were read whole at start-up.
    bool settingsLoaded() const { return loadedWhole_; }
    // What the process returns when it ends.
    int exitStatus() const { return exitStatus_; }
    // The program has been told to end (end of an unattended run, "Salir", a signal).
    bool ending() const { return ending_; }

    // Controls, named as the program names them.
    QToolBar* atbPro = nullptr;
    QAction* toolCfg = nullptr;
    QAction* toolRespaldarFix = nullptr;
    QAction* toolDescargar = nullptr;
    QAction* toolAplicarKavrin = nullptr;
    QPlainTextEdit* txtLog = nullptr;
    QPushButton* cmdCancel = nullptr;
    QLabel* lblSt = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    void startupFailure(const QString& description);
    // Ends the program with the status once control is back in the event loop.
    void endProgram(int status);
    RunSetup runSetup() const;
    // Writes tarvex.prom into MetricasProm (when set) for an unattended run that ends with this
    // status; false, with the line logged, when it cannot.
    bool Met_Grd(int status);

    UpdateRun run_;
    bool startupFailed_ = false;
    bool loadedWhole_ = false;
    bool clavePubRead_ = false;
    bool unloaded_ = false;
    bool ending_ = false;
    int exitStatus_ = ExitOk;
    int signalNumber_ = 0;
    QString lastLogError_;
    QString startupProblem_;  // an install left in the fix folder that could not be undone
};

}  // namespace tarvex
