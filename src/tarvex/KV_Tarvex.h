#pragma once
// KV_Tarvex ("Obtener Actualización"): the only window of tarvex. It loads the settings and the
// installed system version at start-up, offers four toolbar commands, shows every step of a run
// in its log box, and ends when the user presses "Salir". An unattended run ("/S", "/P") has no
// window (see unattended.h).

#include "program_state.h"
#include "run_view.h"
#include "transport_hook.h"
#include "update_run.h"

#include <QMainWindow>
#include <QString>

class QAction;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolBar;

namespace tarvex {

class KV_Tarvex : public QMainWindow, public RunView {
    Q_OBJECT
public:
    // The window of the program; the factory gives the network transports (the program's own
    // unless a test passes another).
    explicit KV_Tarvex(TransportFactory factory = {}, QWidget* parent = nullptr);
    ~KV_Tarvex() override;

    // Start-up: the FTP client, "VrsSis", the settings, the folders, and an install left in the
    // fix folder.
    void Form_Load();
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

    // The settings, the installed version and the folders.
    ProgramState& state() { return state_; }

    UpdateRun& run() { return run_; }
    Transport* vxFtpClient() const { return run_.vxFtpClient(); }
    // Start-up stopped at a setting that does not convert.
    bool startupFailed() const { return startupFailed_; }
    // What the process returns when it ends.
    int exitStatus() const { return exitStatus_; }
    // The program has been told to end ("Salir", a signal).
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

    ProgramState state_;
    UpdateRun run_;
    bool startupFailed_ = false;
    bool unloaded_ = false;
    bool ending_ = false;
    int exitStatus_ = 0;
    int signalNumber_ = 0;
    QString lastLogError_;
};

}  // namespace tarvex
