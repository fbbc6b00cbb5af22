#pragma once
// frmQuillon: the only window of quillon. It shows the job settings in three tabs, connects to
// a SQL Server instance, lets the user pick the databases and start the backup, and keeps a
// status bar whose every message is also written to the log.

#include "ajustes.h"
#include "backup_run.h"
#include "ini.h"
#include "sql/sqlserver.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QMap>
#include <QStringList>
#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QSpinBox;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;

namespace quillon {

// A label that reports clicks (the free-space label).
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

// One mounted volume, as the free-space text looks at it.
struct DrvInfo {
    QString root;           // mount point (it stands for the drive letter)
    QByteArray device;      // "/dev/..." for a local block device
    QByteArray fileSystem;
    QString name;           // volume name; empty when it has none
    qint64 bytesAvailable = 0;
    bool ready = false;
    bool removable = false;
};

// The mounted volumes of the system.
QList<DrvInfo> Drv_Lst();
// "Espacio libre" and one line per ready, fixed, local disk: mount point, ":[", the volume
// name or "(Sin Nombre)", "] - ", the free space in GB in the form "#,##0.0" of the locale.
QString DrvSpc_Txt(QList<DrvInfo> drives, const QLocale& locale);

class frmQuillon : public QMainWindow, public BackupWindow {
    Q_OBJECT
public:
    using SqlFactory = std::function<std::unique_ptr<SqlServer>()>;

    // The window of the program; the factory gives the server-management objects (the FreeTDS
    // component unless a test passes another).
    explicit frmQuillon(SqlFactory factory = {}, QWidget* parent = nullptr);
    ~frmQuillon() override;

    // Public fields that start-up sets or reads.
    bool NoEsReg = false;
    QString vcpCfg;
    QString vcpSvr;

    // Loading the window: pictures, caption, then Ini. Run once, after the window is shown.
    void Form_Load();
    // Closing the window: disconnect, save the working configuration, log the end line.
    // Runs once; closing the window calls it.
    void Form_Unload();

    void sb_Set(const QString& message = QString()) override;
    void progress(const QString& label, int percent) override;
    void processEvents() override;
    void Msg_Dsp(const QString& message, int style, const QString& title) override;

    void Ini();
    void Ctl_Hab();
    QString DrvSpc_Txt() const;

    // Settings.
    void LCfg_Crg();
    void Cfg_Crg(const QString& name);
    // Saves the window's settings as the configuration; false (logged) when the file cannot be
    // written.
    bool Cfg_Grd(const QString& name);
    void DBs_Crg(const QString& name);
    void cmdCrg_Click();
    void cmdGrd_Click();
    // The stored values of the loaded configuration that cannot work (a number of days that is
    // not one, a backup folder that cannot be made, ...): one line naming the key and the file,
    // or empty. A missing backup folder is made here.
    QString Cfg_Chk() const;

    // Connection and catalogue.
    void Conectar(const QString& server = QString());
    void LSvr_Crg();
    void LDB_Crg();
    void DBs_Sel();
    void cboSvr_Validate();

    // The backup run's view of the window.
    int dbCount() const override;
    QString dbText(int index) const override;
    bool dbSelected(int index) const override;
    QString currentDatabase() const override { return currentDb_; }
    void setCurrentDatabase(const QString& name) override { currentDb_ = name; }
    QStringList missingDatabases() const override { return missingDbs_; }
    bool isConnected() const override { return connected_; }
    SqlServer& sqlServer() override { return *sql_; }
    QString serverName() const override { return vcpSvr; }
    JobView job() const override;
    int zipThreads() const override { return ajustes_.zipThreads; }
    Ajustes ajustes() const override { return ajustes_; }
    QString configName() const override;
    void setSqlProgress(const QString& percentPrefix, const QString& completeText) override
    {
        sqlPercentPrefix_ = percentPrefix;
        sqlCompleteText_ = completeText;
    }
    void showBackupName(const QString& baseName) override;
    void showCopyDestination(const QString& path) override;
    void setGeneratedSql(const QString& sql) override { generatedSql_ = sql; }
    QString generatedSql() const override { return generatedSql_; }
    void setRunning(bool running) override;
    QWidget* owner() override { return this; }
    void showRunStart(int databases) override;
    void showRunDatabase(int number, const QString& name) override;
    void showRunStep(const QString& step) override;

    // Starts the backup as "&Backup" does. Returns the run's result.
    bool cmdBak_Click();
    // "Cancelar": asks whether to cancel the run under way and, on "Sí", cancels it as a
    // termination signal would (the server's backup, the compression or copy, what follows).
    // Returns whether the run is being cancelled.
    bool cmdCan_Click();
    void cmdCnx_Click();
    void mnuGnrSQL_Click();

    const QString& loginUser() const { return loginUser_; }
    const QString& loginPassword() const { return loginPassword_; }
    const QStringList& dbsList() const { return dbsList_; }
    bool runInProgress() const { return running_; }
    bool isUnloaded() const { return unloaded_; }

    // While the window works (loading, connecting, running a backup, saving), a request to close
    // it waits until the work is done: the work lets events through to repaint, and closing in the
    // middle would pull the connection and the settings from under it.
    class Busy {
    public:
        explicit Busy(frmQuillon& w);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        frmQuillon& w_;
    };

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    QWidget* buildRunPanel();
    void wireEvents();
    // Writes a line to the log and, while a run is shown, to the run's log view.
    void logLine(const QString& text) const;
    void showStepPercent(int percent);
    void showElapsed();
    QWidget* buildTabConnection();
    QWidget* buildTabBackup();
    QWidget* buildTabOptions();
    void cmdBP_Click(int index);
    void cmdAbr_Click(int index);
    void mnuArchivoVerLog_Click();
    void setCheck(QCheckBox* box, const QString& stored, bool def);
    void DBs_Crg(const kv::IniFile& ini, const QString& name);
    // The window's settings into the configuration's section, in memory.
    void Cfg_Set(kv::IniFile& ini, const QString& name);
    // Writes the file back; a failure is shown in a box (tell) or logged.
    bool Cfg_Save(const kv::IniFile& ini, bool tell);
    void placeDaysBox();
    // Resizes the window to that size, or to what the screen has room for.
    void resizeWithinScreen(const QSize& wanted);
    void fitLogView();

    Ajustes ajustes_;
    SqlFactory factory_;
    std::unique_ptr<SqlServer> sql_;
    bool connected_ = false;
    QString currentDb_;
    QString loginUser_;
    QString loginPassword_;
    QStringList dbsList_;
    QStringList missingDbs_;     // names of dbsList_ that DBs_Sel found no entry for
    bool selectingDbs_ = false;  // DBs_Sel is changing the selection (not the user)
    QString generatedSql_;
    QString sqlPercentPrefix_;
    QString sqlCompleteText_;
    bool flagCop_ = false, flagMov_ = false, flagUsaRAR_ = false, flagZip_ = false, flagElm_ = false;
    bool loaded_ = false;
    bool unloaded_ = false;
    bool running_ = false;
    bool runShown_ = false;  // the run under way shows its progress (never in an unattended run)
    int runDatabases_ = 0;
    QElapsedTimer runTime_;
    QTimer* runClock_ = nullptr;
    int busy_ = 0;
    bool closePending_ = false;
    std::unique_ptr<Busy> runBusy_;

public:
    // Controls, named as the program names them.
    QMap<QString, QIcon> iml;
    QLabel* lblCfg = nullptr;
    QComboBox* cbsCfg = nullptr;
    QToolButton* cmdCrg = nullptr;
    QToolButton* cmdGrd = nullptr;
    QWidget* fraCfg = nullptr;        // what a run disables: the configuration row and the tabs
    QTabWidget* tabPro = nullptr;
    QGroupBox* fraCnx = nullptr;
    QWidget* Frame1 = nullptr;
    QLabel* lblSvr = nullptr;
    QComboBox* cboSvr = nullptr;
    QLabel* lblUsr = nullptr;
    QLineEdit* txtUsr = nullptr;
    QLabel* lblPsw = nullptr;
    QLineEdit* txtPsw = nullptr;
    QPushButton* cmdCnx = nullptr;
    ClickLabel* lblDrvSpc = nullptr;
    QLabel* lblDB = nullptr;
    QListWidget* lbxDB = nullptr;
    QGroupBox* fraBak = nullptr;
    QLabel* lblPthBak = nullptr;
    QLineEdit* txtPthBak = nullptr;
    QToolButton* cmdBP[2] = {};
    QToolButton* cmdAbr[4] = {};
    QLabel* lblArchBak = nullptr;
    QLineEdit* txtArchBak = nullptr;
    QPushButton* cmdBak = nullptr;
    QGroupBox* fraZip = nullptr;
    QCheckBox* chkZip = nullptr;
    QCheckBox* chkUsaRAR = nullptr;
    QLineEdit* txtWinRARPth = nullptr;
    QLineEdit* txtWinRARPmt = nullptr;
    QLineEdit* txtWinRARPrb = nullptr;
    QGroupBox* fraVrf = nullptr;
    QCheckBox* chkChecksum = nullptr;
    QLabel* lblVerif = nullptr;
    QComboBox* cboVerif = nullptr;
    QLabel* lblConservar = nullptr;
    QSpinBox* spnConservar = nullptr;
    QCheckBox* chkElm = nullptr;
    QCheckBox* chkPrfSvr = nullptr;
    QCheckBox* chkBrrZipFch = nullptr;
    QLineEdit* txtDs = nullptr;
    QGroupBox* fraCopA = nullptr;
    QCheckBox* chkCopA = nullptr;
    QCheckBox* chkMovA = nullptr;
    QCheckBox* chkCopHist = nullptr;  // CopHist: dated copies kept in the copy folder
    QLineEdit* txtCopA = nullptr;
    QLabel* lblNomArchCopA = nullptr;
    QLineEdit* txtNomArchCopA = nullptr;
    QGroupBox* frmEjc = nullptr;
    QCheckBox* chkExePos = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* txtCmd = nullptr;
    QLabel* sbPanel = nullptr;        // the status bar's first panel
    // The run under way: which database of how many, the time, the step and its progress, the
    // button that cancels it and the run's log lines. Shown from the first run on.
    QWidget* fraEje = nullptr;
    QLabel* lblBase = nullptr;
    QLabel* lblTmp = nullptr;
    QLabel* lblPaso = nullptr;
    QProgressBar* prbPaso = nullptr;
    QPushButton* cmdCan = nullptr;
    QPlainTextEdit* txtLog = nullptr;
    QAction* mnuArchivoConectar = nullptr;
    QAction* mnuArchivoBackUp = nullptr;
    QAction* mnuGnrSQL = nullptr;
    QAction* mnuArchivoVerLog = nullptr;
    QAction* mnuArchivoSalir = nullptr;
};

}  // namespace quillon
