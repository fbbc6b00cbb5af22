#include "KV_Tarvex.h"

#include "KV_DlgCfg.h"
#include "dialogs.h"
#include "error.h"
#include "exit_status.h"
#include "kv_log.h"
#include "painted_icon.h"
#include "program.h"
#include "sinks.h"
#include "stop.h"
#include "sysfile.h"
#include "twips.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>


namespace tarvex {

namespace {

// Sizes of the controls that the layout rules do not set, in twips.
constexpr int kButtonWidth = 1215;
constexpr int kButtonHeight = 375;
// Below this height (twips) the layout is left as it was.
constexpr int kMinLayoutHeight = 1600;

// The window's own icon: a down arrow into a tray.
QIcon programIcon()
{
    return kv::paintedIcon([](QPainter& p, qreal s) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2e, 0x7d, 0x32));
        QPolygonF arrow;
        arrow << QPointF(6 * s, 1 * s) << QPointF(10 * s, 1 * s) << QPointF(10 * s, 6 * s) << QPointF(13 * s, 6 * s)
              << QPointF(8 * s, 11 * s) << QPointF(3 * s, 6 * s) << QPointF(6 * s, 6 * s);
        p.drawPolygon(arrow);
        p.setBrush(QColor(0x45, 0x5a, 0x64));
        p.drawRect(QRectF(1.5 * s, 12 * s, 13 * s, 2.5 * s));
    });
}

}  // namespace

KV_Tarvex::KV_Tarvex(TransportFactory factory, QWidget* parent)
    : QMainWindow(parent), run_(*this, std::move(factory))
{
    setObjectName(QStringLiteral("KV_Tarvex"));
    setWindowTitle(QStringLiteral("Obtener Actualización"));
    setWindowIcon(programIcon());
    buildControls();
    resize(640, 440);
}

KV_Tarvex::~KV_Tarvex() = default;

void KV_Tarvex::buildControls()
{
    atbPro = new QToolBar(QStringLiteral("tbPro"), this);
    atbPro->setObjectName(QStringLiteral("atbPro"));
    atbPro->setMovable(false);
    atbPro->setFloatable(false);
    atbPro->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    atbPro->toggleViewAction()->setVisible(false);
    addToolBar(Qt::TopToolBarArea, atbPro);
    setContextMenuPolicy(Qt::NoContextMenu);

    auto tool = [this](const char* id, const QString& caption, const QString& tip, QStyle::StandardPixmap pixmap) {
        QAction* a = new QAction(style()->standardIcon(pixmap), caption, this);
        a->setObjectName(QString::fromLatin1(id));
        // The caption with its access key on the button itself.
        a->setIconText(caption);
        a->setToolTip(tip);
        connect(a, &QAction::triggered, this, [this, a] { atbPro_ToolClick(a->objectName()); });
        atbPro->addAction(a);
        return a;
    };
    // Three groups: {Cfg}, {ID_RespaldarFix}, {ID_Descargar, ID_AplicarKavrin}.
    toolCfg = tool("Cfg", QStringLiteral("&Configuración"), QStringLiteral("Configuración"),
                   QStyle::SP_FileDialogDetailedView);
    atbPro->addSeparator();
    toolRespaldarFix = tool("ID_RespaldarFix", QStringLiteral("Respaldar Fix"), QStringLiteral("Respaldar carpeta Fix"),
                            QStyle::SP_DialogSaveButton);
    atbPro->addSeparator();
    toolDescargar = tool("ID_Descargar", QStringLiteral("&Descargar"),
                         QStringLiteral("Descargar actualización de Orbelix"), QStyle::SP_ArrowDown);
    toolAplicarKavrin = tool("ID_AplicarKavrin", QStringLiteral("&Aplicar Kavrin"), QStringLiteral("Aplicar Kavrin"),
                             QStyle::SP_MediaPlay);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    setCentralWidget(central);

    txtLog = new QPlainTextEdit(central);
    txtLog->setObjectName(QStringLiteral("txtLog"));
    txtLog->setReadOnly(true);
    txtLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    txtLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    cmdCancel = new QPushButton(QStringLiteral("Salir"), central);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    connect(cmdCancel, &QPushButton::clicked, this, &KV_Tarvex::cmdCancel_Click);

    lblSt = new QLabel(central);
    lblSt->setObjectName(QStringLiteral("lblSt"));
    lblSt->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// ---------------------------------------------------------------------------------------------
// Start-up, layout, unload

void KV_Tarvex::Form_Load()
{
    // The FTP client of the window, whatever the connection type.
    run_.createFtpClient(TransportConfig{});
    // From here on a failure stops the start-up.
    try {
        state_.load();
    } catch (const kv::AppError& e) {
        startupFailure(e.description());
        return;
    }
    // An install that a killed program left half-done is undone (or finished) before anything
    // else touches the fix folder.
    state_.Fix_Rev(false, *this);
}

void KV_Tarvex::startupFailure(const QString& description)
{
    startupFailed_ = true;
    // The window opens with what was loaded.
    kv::dialogs().messageBox(this, description, kv::MsgPlain, kv::defaultTitle());
}

void KV_Tarvex::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    Form_Resize();
}

void KV_Tarvex::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) Form_Resize();
}

void KV_Tarvex::Form_Resize()
{
    if (isMinimized()) return;
    const int formWidth = pxToTwips(this, width());
    const int formHeight = pxToTwips(this, height());
    if (formHeight < kMinLayoutHeight) return;
    // The controls stand in the area below the toolbar.
    const int logLeft = 60, logTop = 60;
    const int logWidth = formWidth - 220;
    const int logHeight = formHeight - 1600;
    placeTwips(txtLog, logLeft, logTop, logWidth, logHeight);
    const int buttonTop = logTop + logHeight + 120;
    placeTwips(cmdCancel, logLeft + logWidth - kButtonWidth, buttonTop, kButtonWidth, kButtonHeight);
    placeTwips(lblSt, logLeft, buttonTop, qMax(0, logWidth - kButtonWidth - 120), kButtonHeight);
}

void KV_Tarvex::closeEvent(QCloseEvent* event)
{
    Form_Unload();
    event->accept();
}

void KV_Tarvex::Form_Unload()
{
    if (unloaded_) return;
    unloaded_ = true;
    // A run still in progress is abandoned with the window.
    run_.quit();
    run_.releaseFtpClient();
}

// ---------------------------------------------------------------------------------------------
// Toolbar and buttons

void KV_Tarvex::atbPro_ToolClick(const QString& id)
{
    if (id == QLatin1String("Cfg")) DlgCfg_Dsp();
    else if (id == QLatin1String("ID_RespaldarFix")) Fix_Resp();
    else if (id == QLatin1String("ID_Descargar")) Eje_Ini();
    else if (id == QLatin1String("ID_AplicarKavrin")) Kavrin_Eje();
}

void KV_Tarvex::DlgCfg_Dsp()
{
    // The dialog shows the settings and returns what the user left in it.
    const Settings& cfg = state_.cfg;
    bool EsOk = false;
    Settings r;  // false, 0 and empty texts
    {
        KV_DlgCfg dlg(this);
        dlg.Ini(cfg.AplFix, cfg.BajSie, cfg.GrdLog, cfg.Srv, cfg.DirTbj, cfg.DirFix, cfg.TipCon, cfg.Sfj, cfg.Pfj,
                cfg.Proxy);
        dlg.exec();
        dlg.Ret(EsOk, r.AplFix, r.BajSie, r.GrdLog, r.Srv, r.DirTbj, r.DirFix, r.TipCon, r.Sfj, r.Pfj, r.Proxy);
    }
    if (!state_.takeDialog(EsOk, r)) {
        kv::dialogs().messageBox(this,
                                 QStringLiteral("No se pudo guardar la configuración en ") +
                                     kv::shownPath(state_.ArchIni),
                                 kv::MsgCritical, kv::defaultTitle());
    }
}

void KV_Tarvex::Eje_Ini()
{
    // A window may have been open for hours: an install that another run left half-done since
    // is undone before this run starts. One that cannot be undone stops the run.
    state_.Fix_Rev(false, *this);
    run_.Eje_Ini(state_.runSetup(false));
}

void KV_Tarvex::Fix_Resp()
{
    tarvex::Fix_Resp(state_.ArchIni, kv::programFolder(), run_);
}

void KV_Tarvex::Kavrin_Eje()
{
    tarvex::Kavrin_Eje(kv::programFolder(), run_);
}

void KV_Tarvex::cmdCancel_Click()
{
    // Stop the FTP client and end its session, then end at once: no further window events.
    if (Transport* ftp = run_.vxFtpClient()) {
        ftp->cancel();
        run_.Ftp_Cerrar();
    }
    run_.quit();
    unloaded_ = true;  // no unload event follows
    ending_ = true;
    hide();
    QCoreApplication::exit(exitStatus_);
}

void KV_Tarvex::onSignal(int signalNumber)
{
    if (ending_) return;
    signalNumber_ = signalNumber;
    if (run_.running()) {
        // The run ends promptly with its line; runEnded ends the program.
        run_.interrupt(QStringLiteral("Ejecución interrumpida por ") + kv::signalName(signalNumber));
        return;
    }
    // No run in progress: the window closes the normal way.
    endProgram(exitStatus_);
}

// ---------------------------------------------------------------------------------------------
// RunView

void KV_Tarvex::Log_Msg(const QString& text)
{
    // The line at the end of the box, in sight.
    if (txtLog->document()->isEmpty())
        txtLog->setPlainText(text);
    else
        txtLog->appendPlainText(text);
    txtLog->moveCursor(QTextCursor::End);
    txtLog->ensureCursorVisible();
    // The daily log.
    if (state_.cfg.GrdLog) {
        try {
            kv::WriteLog(text, QString(), true);
            lastLogError_.clear();
        } catch (const kv::AppError& e) {
            // The line stays in the box; the log's failure goes to standard error once.
            if (lastLogError_ != e.description()) qWarning().noquote() << "tarvex:" << e.text();
            lastLogError_ = e.description();
        }
    }
    // Pending events run.
    processEvents();
}

void KV_Tarvex::setStatus(const QString& text) { lblSt->setText(text); }

void KV_Tarvex::message(const QString& text, int style, const QString& title)
{
    kv::dialogs().messageBox(this, text, style, title);
}

void KV_Tarvex::setDownloadAvailable(bool available) { toolDescargar->setEnabled(available); }

void KV_Tarvex::processEvents() { QCoreApplication::processEvents(); }

void KV_Tarvex::runEnded(RunEnd end)
{
    // A signal ends the program with its run; otherwise the window stays for the next one.
    if (end == RunEnd::Interrupted) endProgram(kv::ExitSignalBase + signalNumber_);
}

void KV_Tarvex::endProgram(int status)
{
    if (ending_) return;
    ending_ = true;
    exitStatus_ = status;
    // Unloading from inside a transport's event would pull the transport from under it: the
    // window closes once control is back in the event loop.
    QTimer::singleShot(0, this, [this] {
        close();
        QCoreApplication::exit(exitStatus_);
    });
}

}  // namespace tarvex
