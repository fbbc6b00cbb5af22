/*
 * The program's main window. The constructor builds every control in code (three scrolling tab
 * pages, a menu, a status bar and a run panel hidden until the first run) and connects their
 * signals to the handlers below. Form_Load runs once and calls Ini, which creates the SQL
 * component from the factory, loads the configurations and connects. Ctl_Hab recomputes which
 * controls are enabled from flags the handlers copy from the check boxes and text boxes, and job()
 * hands those settings to the backup. A Busy counter postpones closing until the work on the stack
 * ends. Drv_Lst and DrvSpc_Txt list local fixed disks with their free space.
 */
#include "frmQuillon.h"

#include "clock.h"
#include "dialogs.h"
#include "files/mArchFunc.h"
#include "folder_sel.h"
#include "kv_log.h"
#include "mMain.h"
#include "painted_icon.h"
#include "program.h"
#include "stop.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSpinBox>
#include <QPushButton>
#include <QStatusBar>
#include <QStorageInfo>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillon {

namespace {

// The window's own icon: a small database drum with a "Q".
QIcon programIcon()
{
    // Every coordinate is multiplied by s, the scale paintedIcon passes in, so the drum keeps its
    // shape at any icon size: a rounded body, a lighter ellipse as its top, and a bold "Q" centred
    // on the body.
    return kv::paintedIcon([](QPainter& p, qreal s) {
        const QColor body(0x2f, 0x6f, 0xb3), top(0x6f, 0xa8, 0xe0);
        p.setPen(QPen(QColor(0x1d, 0x47, 0x75), s * 0.6));
        p.setBrush(body);
        p.drawRoundedRect(QRectF(2 * s, 3 * s, 12 * s, 11 * s), 1.5 * s, 1.5 * s);
        p.setBrush(top);
        p.drawEllipse(QRectF(2 * s, 1.5 * s, 12 * s, 4 * s));
        QFont f = p.font();
        f.setBold(true);
        f.setPixelSize(int(8 * s));
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRectF(2 * s, 5.5 * s, 12 * s, 8.5 * s), Qt::AlignCenter, QStringLiteral("Q"));
    });
}

// A tab page that scrolls up and down when the window is too low for it (a large font on a small
// screen), and is never narrower than what it holds.
class PageArea : public QScrollArea {
public:
    // Horizontal scrolling is off and the page is resized with the area, so the page can only grow
    // taller than the view, never wider.
    explicit PageArea(QWidget* page)
    {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWidget(page);
    }
    // As narrow as the page's own minimum plus room for the vertical bar, so that bar never covers
    // content. As low as six text lines, which lets the window shrink and scroll instead of
    // leaving the screen.
    QSize minimumSizeHint() const override
    {
        return QSize(widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width(),
                     fontMetrics().height() * 6);
    }
    // The full page height, so the window asks to show the page whole whenever the screen has
    // room.
    QSize sizeHint() const override
    {
        const QSize page = widget()->sizeHint().expandedTo(widget()->minimumSizeHint());
        return QSize(page.width() + verticalScrollBar()->sizeHint().width(), page.height());
    }
};

// Icons are 16×16 and are only set in Form_Load, from the image list.
QToolButton* pictureButton(QWidget* parent, const QString& name)
{
    auto* b = new QToolButton(parent);
    b->setObjectName(name);
    b->setAutoRaise(false);
    b->setIconSize(QSize(16, 16));
    return b;
}

}  // namespace

void ClickLabel::mouseReleaseEvent(QMouseEvent* e)
{
    // Emits only when the left button is released inside the label, so a press that is dragged out
    // does nothing.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
    QLabel::mouseReleaseEvent(e);
}

frmQuillon::frmQuillon(SqlFactory factory, QWidget* parent) : QMainWindow(parent), factory_(std::move(factory))
{
    setObjectName(QStringLiteral("frmQuillon"));
    // The settings are read before any control exists; their SQL options feed the default factory
    // below.
    ajustes_ = readAjustes(program().settingsPath);
    // A factory given by the caller is used as is. Otherwise each call creates a server component
    // from a copy of the settings' options. The component itself is created only in Ini.
    if (!factory_) {
        SqlOptions options = ajustes_.sql;
        // A termination signal cancels what waits for the server.
        options.stopRequested = [] { return kv::stopRequested(); };
        factory_ = [options] { return createSqlServer(options); };
    }
    // The controls must exist before wireEvents connects them; runClock_ is also created while the
    // controls are built.
    buildControls();
    wireEvents();
    // The program's size, or what a larger font needs.
    ensurePolished();
    // Example: a font whose layouts need 600×700 gives 600×700, and a small font still gets
    // 560×560.
    resizeWithinScreen(QSize(560, 560).expandedTo(sizeHint()));
}

void frmQuillon::resizeWithinScreen(const QSize& wanted)
{
    // The window's frame (title bar, borders) is not part of the size.
    const QSize room = screen()->availableGeometry().size() - QSize(16, 48);
    // Example: an available area of 1366×728 leaves 1350×680 of room, so a wanted 560×900 becomes
    // 560×680. The minimum size hint still wins over the screen, so a window that cannot fit keeps
    // its minimum.
    resize(wanted.boundedTo(room).expandedTo(minimumSizeHint()));
}

frmQuillon::~frmQuillon() = default;

void frmQuillon::buildControls()
{
    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(8, 8, 8, 4);
    // The settings: what a run disables.
    fraCfg = new QWidget(central);
    fraCfg->setObjectName(QStringLiteral("fraCfg"));
    auto* cfgLayout = new QVBoxLayout(fraCfg);
    cfgLayout->setContentsMargins(0, 0, 0, 0);
    // Stretch 1 for the settings and 0 for the run panel: the tabs take all the height the panel
    // does not need.
    outer->addWidget(fraCfg, 1);

    // Top row: the configuration name with its load and save buttons.
    auto* top = new QHBoxLayout;
    lblCfg = new QLabel(QStringLiteral("Con&figurarción"), fraCfg);
    lblCfg->setObjectName(QStringLiteral("lblCfg"));
    cbsCfg = new QComboBox(fraCfg);
    cbsCfg->setObjectName(QStringLiteral("cbsCfg"));
    cbsCfg->setEditable(true);
    cbsCfg->setInsertPolicy(QComboBox::NoInsert);
    cbsCfg->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    lblCfg->setBuddy(cbsCfg);
    cmdCrg = pictureButton(fraCfg, QStringLiteral("cmdCrg"));
    cmdCrg->setToolTip(QStringLiteral("Cargar configuración"));
    cmdGrd = pictureButton(fraCfg, QStringLiteral("cmdGrd"));
    cmdGrd->setToolTip(QStringLiteral("Guardar configuración"));
    top->addWidget(lblCfg);
    top->addWidget(cbsCfg, 1);
    top->addWidget(cmdCrg);
    top->addWidget(cmdGrd);
    cfgLayout->addLayout(top);

    tabPro = new QTabWidget(fraCfg);
    tabPro->setObjectName(QStringLiteral("tabPro"));
    tabPro->addTab(new PageArea(buildTabConnection()), QStringLiteral("&1 Conexión"));
    tabPro->addTab(new PageArea(buildTabBackup()), QStringLiteral("&2 BackUp"));
    tabPro->addTab(new PageArea(buildTabOptions()), QStringLiteral("&3 Opciones"));
    cfgLayout->addWidget(tabPro, 1);

    // The panel is built without a parent and reparented here; it stays hidden until showRunStart.
    fraEje = buildRunPanel();
    fraEje->setParent(central);
    outer->addWidget(fraEje, 0);
    setCentralWidget(central);

    // Menu "&Archivo".
    QMenu* mnuArchivo = menuBar()->addMenu(QStringLiteral("&Archivo"));
    mnuArchivo->setObjectName(QStringLiteral("mnuArchivo"));
    auto item = [&](const QString& name, const QString& caption) {
        QAction* a = mnuArchivo->addAction(caption);
        a->setObjectName(name);
        return a;
    };
    auto separator = [&](const QString& name) { mnuArchivo->addSeparator()->setObjectName(name); };
    mnuArchivoConectar = item(QStringLiteral("mnuArchivoConectar"), QStringLiteral("&Conectar"));
    mnuArchivoBackUp = item(QStringLiteral("mnuArchivoBackUp"), QStringLiteral("&BackUp"));
    mnuGnrSQL = item(QStringLiteral("mnuGnrSQL"), QStringLiteral("&Generar SQL..."));
    separator(QStringLiteral("mnuArchivoGuion01"));
    mnuArchivoVerLog = item(QStringLiteral("mnuArchivoVerLog"), QStringLiteral("&Ver log..."));
    separator(QStringLiteral("mnuArchivoGuion02"));
    mnuArchivoSalir = item(QStringLiteral("mnuArchivoSalir"), QStringLiteral("&Salir"));

    // Status bar: the first panel shows the status text.
    QStatusBar* sb = statusBar();
    sb->setObjectName(QStringLiteral("sb"));
    sb->setSizeGripEnabled(true);
    // A minimum width of 1 lets a long status text be cut off instead of widening the window; the
    // tooltip set in sb_Set shows the whole text.
    sbPanel = new QLabel(sb);
    sbPanel->setObjectName(QStringLiteral("sbPanel"));
    sbPanel->setMinimumWidth(1);
    sb->addWidget(sbPanel, 1);
}

QWidget* frmQuillon::buildRunPanel()
{
    // Below the tabs, from the first run on: a line, which database of how many and the time;
    // the step, its bar and "Cancelar"; the run's log lines. Compact, so that the window stays
    // within a small screen with a large font.
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("fraEje"));
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 4, 0, 0);
    auto* line = new QFrame(panel);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    lblBase = new QLabel(panel);
    lblBase->setObjectName(QStringLiteral("lblBase"));
    lblBase->setTextFormat(Qt::PlainText);
    lblTmp = new QLabel(panel);
    lblTmp->setObjectName(QStringLiteral("lblTmp"));
    lblTmp->setToolTip(QStringLiteral("Tiempo transcurrido"));
    lblPaso = new QLabel(panel);
    lblPaso->setObjectName(QStringLiteral("lblPaso"));
    lblPaso->setTextFormat(Qt::PlainText);
    prbPaso = new QProgressBar(panel);
    prbPaso->setObjectName(QStringLiteral("prbPaso"));
    prbPaso->setRange(0, 100);
    prbPaso->setValue(0);
    prbPaso->setTextVisible(true);
    cmdCan = new QPushButton(QStringLiteral("&Cancelar"), panel);
    cmdCan->setObjectName(QStringLiteral("cmdCan"));
    cmdCan->setEnabled(false);
    txtLog = new QPlainTextEdit(panel);
    txtLog->setObjectName(QStringLiteral("txtLog"));
    txtLog->setReadOnly(true);
    txtLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Old lines are dropped beyond 10000 blocks, and a fixed vertical policy keeps the log from
    // taking height from the tabs.
    txtLog->setMaximumBlockCount(10000);
    txtLog->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    fitLogView();
    // Watched so fitLogView recomputes the height when the font changes.
    txtLog->installEventFilter(this);
    grid->addWidget(line, 0, 0, 1, 3);
    grid->addWidget(lblBase, 1, 0, 1, 2);
    grid->addWidget(lblTmp, 1, 2, Qt::AlignRight);
    grid->addWidget(lblPaso, 2, 0);
    grid->addWidget(prbPaso, 2, 1);
    grid->addWidget(cmdCan, 2, 2);
    grid->addWidget(txtLog, 3, 0, 1, 3);
    grid->setColumnStretch(1, 1);
    panel->hide();

    // Ticks each second while a run is shown; wireEvents connects it to showElapsed.
    runClock_ = new QTimer(this);
    runClock_->setInterval(1000);
    return panel;
}

QWidget* frmQuillon::buildTabConnection()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    fraCnx = new QGroupBox(QStringLiteral("Conexión"), page);
    fraCnx->setObjectName(QStringLiteral("fraCnx"));
    auto* cnxLayout = new QVBoxLayout(fraCnx);

    Frame1 = new QWidget(fraCnx);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    auto* grid = new QGridLayout(Frame1);
    grid->setContentsMargins(0, 0, 0, 0);
    lblSvr = new QLabel(QStringLiteral("Servidor"), Frame1);
    lblSvr->setObjectName(QStringLiteral("lblSvr"));
    cboSvr = new QComboBox(Frame1);
    cboSvr->setObjectName(QStringLiteral("cboSvr"));
    cboSvr->setEditable(true);
    cboSvr->setInsertPolicy(QComboBox::NoInsert);
    lblUsr = new QLabel(QStringLiteral("Usuario"), Frame1);
    lblUsr->setObjectName(QStringLiteral("lblUsr"));
    txtUsr = new QLineEdit(Frame1);
    txtUsr->setObjectName(QStringLiteral("txtUsr"));
    lblPsw = new QLabel(QStringLiteral("Password"), Frame1);
    lblPsw->setObjectName(QStringLiteral("lblPsw"));
    txtPsw = new QLineEdit(Frame1);
    txtPsw->setObjectName(QStringLiteral("txtPsw"));
    txtPsw->setEchoMode(QLineEdit::Password);
    // Masked boxes show "*" for each character, whatever the style's own mask is.
    for (QLineEdit* box : {txtUsr, txtPsw}) box->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    cmdCnx = new QPushButton(QStringLiteral("Co&nectar"), Frame1);
    cmdCnx->setObjectName(QStringLiteral("cmdCnx"));
    grid->addWidget(lblSvr, 0, 0);
    grid->addWidget(cboSvr, 0, 1, 1, 2);
    grid->addWidget(lblUsr, 1, 0);
    grid->addWidget(txtUsr, 1, 1, 1, 2);
    grid->addWidget(lblPsw, 2, 0);
    grid->addWidget(txtPsw, 2, 1, 1, 2);
    grid->addWidget(cmdCnx, 3, 2, Qt::AlignRight);
    grid->setColumnStretch(1, 1);
    cnxLayout->addWidget(Frame1);

    lblDrvSpc = new ClickLabel(fraCnx);
    lblDrvSpc->setObjectName(QStringLiteral("lblDrvSpc"));
    lblDrvSpc->setToolTip(QStringLiteral("Pulse para actualizar"));
    lblDrvSpc->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblDrvSpc->setCursor(Qt::PointingHandCursor);
    lblDrvSpc->setFrameShape(QFrame::StyledPanel);
    lblDrvSpc->setMargin(4);
    lblDrvSpc->setWordWrap(false);
    cnxLayout->addWidget(lblDrvSpc, 1);
    layout->addWidget(fraCnx);
    return page;
}

QWidget* frmQuillon::buildTabBackup()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    lblDB = new QLabel(QStringLiteral("Bases de datos"), page);
    lblDB->setObjectName(QStringLiteral("lblDB"));
    lbxDB = new QListWidget(page);
    lbxDB->setObjectName(QStringLiteral("lbxDB"));
    // The user's selection, or the configuration's, decides which databases a backup takes;
    // Ctl_Hab enables the backup only while one is selected.
    lbxDB->setSelectionMode(QAbstractItemView::MultiSelection);  // each click toggles one entry
    layout->addWidget(lblDB);
    layout->addWidget(lbxDB, 1);

    fraBak = new QGroupBox(QStringLiteral("Hacer backup en"), page);
    fraBak->setObjectName(QStringLiteral("fraBak"));
    auto* grid = new QGridLayout(fraBak);
    lblPthBak = new QLabel(QStringLiteral("Carpeta Bak."), fraBak);
    lblPthBak->setObjectName(QStringLiteral("lblPthBak"));
    txtPthBak = new QLineEdit(fraBak);
    txtPthBak->setObjectName(QStringLiteral("txtPthBak"));
    cmdBP[0] = pictureButton(fraBak, QStringLiteral("cmdBP_0"));
    cmdBP[0]->setToolTip(QStringLiteral("Elegir carpeta"));
    cmdAbr[0] = pictureButton(fraBak, QStringLiteral("cmdAbr_0"));
    cmdAbr[0]->setToolTip(QStringLiteral("Abrir carpeta"));
    lblArchBak = new QLabel(QStringLiteral("Archivo Bak."), fraBak);
    lblArchBak->setObjectName(QStringLiteral("lblArchBak"));
    txtArchBak = new QLineEdit(fraBak);
    txtArchBak->setObjectName(QStringLiteral("txtArchBak"));
    grid->addWidget(lblPthBak, 0, 0);
    grid->addWidget(txtPthBak, 0, 1);
    grid->addWidget(cmdBP[0], 0, 2);
    grid->addWidget(cmdAbr[0], 0, 3);
    grid->addWidget(lblArchBak, 1, 0);
    grid->addWidget(txtArchBak, 1, 1, 1, 3);
    grid->setColumnStretch(1, 1);
    layout->addWidget(fraBak);

    cmdBak = new QPushButton(QStringLiteral("&Backup"), page);
    cmdBak->setObjectName(QStringLiteral("cmdBak"));
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cmdBak);
    layout->addLayout(row);
    return page;
}

QWidget* frmQuillon::buildTabOptions()
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);

    fraZip = new QGroupBox(QStringLiteral("Opciones"), page);
    fraZip->setObjectName(QStringLiteral("fraZip"));
    auto* zipGrid = new QGridLayout(fraZip);
    chkZip = new QCheckBox(QStringLiteral("Comprimir archivo de backup"), fraZip);
    chkZip->setObjectName(QStringLiteral("chkZip"));
    chkUsaRAR = new QCheckBox(QStringLiteral("Usar WinRAR"), fraZip);
    chkUsaRAR->setObjectName(QStringLiteral("chkUsaRAR"));
    txtWinRARPth = new QLineEdit(fraZip);
    txtWinRARPth->setObjectName(QStringLiteral("txtWinRARPth"));
    txtWinRARPth->setPlaceholderText(QStringLiteral("WinRAR"));
    cmdAbr[3] = new QToolButton(fraZip);
    cmdAbr[3]->setObjectName(QStringLiteral("cmdAbr_3"));
    cmdAbr[3]->setText(QStringLiteral("..."));
    txtWinRARPmt = new QLineEdit(QStringLiteral("a -vn700M"), fraZip);
    txtWinRARPmt->setObjectName(QStringLiteral("txtWinRARPmt"));
    txtWinRARPmt->setToolTip(QStringLiteral("Parámetros con los que WinRAR comprime"));
    txtWinRARPrb = new QLineEdit(QStringLiteral("t"), fraZip);
    txtWinRARPrb->setObjectName(QStringLiteral("txtWinRARPrb"));
    txtWinRARPrb->setToolTip(QStringLiteral("Parámetros con los que WinRAR prueba el archivo comprimido antes de borrar el backup"));
    chkElm = new QCheckBox(QStringLiteral("Borrar archivo de backup despues de comprimir"), fraZip);
    chkElm->setObjectName(QStringLiteral("chkElm"));
    chkPrfSvr = new QCheckBox(QStringLiteral("Prefijar archivos zip con el nombre del servidor"), fraZip);
    chkPrfSvr->setObjectName(QStringLiteral("chkPrfSvr"));
    chkBrrZipFch = new QCheckBox(QStringLiteral("Borrar .zip con mas de            días de antiguedad"), fraZip);
    chkBrrZipFch->setObjectName(QStringLiteral("chkBrrZipFch"));
    // The days box sits over the blank gap of the check box's caption.
    txtDs = new QLineEdit(QStringLiteral("5"), chkBrrZipFch);
    txtDs->setObjectName(QStringLiteral("txtDs"));
    txtDs->setAlignment(Qt::AlignRight);
    chkBrrZipFch->installEventFilter(this);

    zipGrid->addWidget(chkZip, 0, 0, 1, 3);
    zipGrid->addWidget(chkUsaRAR, 1, 1, 1, 2);
    zipGrid->addWidget(txtWinRARPth, 2, 1);
    zipGrid->addWidget(cmdAbr[3], 2, 2);
    auto* rarWords = new QHBoxLayout;
    rarWords->addWidget(txtWinRARPmt, 3);
    rarWords->addWidget(txtWinRARPrb, 1);
    zipGrid->addLayout(rarWords, 3, 1);
    zipGrid->addWidget(chkElm, 4, 0, 1, 3);
    zipGrid->addWidget(chkPrfSvr, 5, 0, 1, 3);
    zipGrid->addWidget(chkBrrZipFch, 6, 0, 1, 3);
    // The purge never leaves a database with fewer proven archives than this.
    lblConservar = new QLabel(QStringLiteral("Conservar siempre los últimos"), fraZip);
    lblConservar->setObjectName(QStringLiteral("lblConservar"));
    spnConservar = new QSpinBox(fraZip);
    spnConservar->setObjectName(QStringLiteral("spnConservar"));
    // job() passes this value as conservar; the default of 1 keeps one proven archive of each
    // database.
    spnConservar->setRange(0, 9999);
    spnConservar->setValue(1);
    spnConservar->setSuffix(QStringLiteral(" backups probados de cada base"));
    lblConservar->setBuddy(spnConservar);
    auto* keepRow = new QHBoxLayout;
    keepRow->addWidget(lblConservar);
    keepRow->addWidget(spnConservar);
    keepRow->addStretch(1);
    zipGrid->addLayout(keepRow, 7, 0, 1, 3);
    zipGrid->setColumnMinimumWidth(0, 18);
    zipGrid->setColumnStretch(1, 1);
    layout->addWidget(fraZip);

    // How the backup is proven before its file may go.
    fraVrf = new QGroupBox(QStringLiteral("Comprobación del backup"), page);
    fraVrf->setObjectName(QStringLiteral("fraVrf"));
    auto* vrfGrid = new QGridLayout(fraVrf);
    chkChecksum = new QCheckBox(QStringLiteral("Backup con CHECKSUM"), fraVrf);
    chkChecksum->setObjectName(QStringLiteral("chkChecksum"));
    chkChecksum->setToolTip(QStringLiteral("El servidor comprueba cada página al copiarla y guarda sus sumas en el backup"));
    lblVerif = new QLabel(QStringLiteral("Verificar"), fraVrf);
    lblVerif->setObjectName(QStringLiteral("lblVerif"));
    cboVerif = new QComboBox(fraVrf);
    cboVerif->setObjectName(QStringLiteral("cboVerif"));
    // The item's index is what job() passes as verif: 0 no check, 1 a verify on the server, 2 a
    // test restore with a consistency check.
    cboVerif->addItems({QStringLiteral("No verificar"), QStringLiteral("Leer el backup en el servidor (RESTORE VERIFYONLY)"),
                        QStringLiteral("Restauración de prueba y DBCC CHECKDB")});
    lblVerif->setBuddy(cboVerif);
    vrfGrid->addWidget(chkChecksum, 0, 0, 1, 2);
    vrfGrid->addWidget(lblVerif, 1, 0);
    vrfGrid->addWidget(cboVerif, 1, 1);
    vrfGrid->setColumnStretch(1, 1);
    layout->addWidget(fraVrf);

    fraCopA = new QGroupBox(page);
    fraCopA->setObjectName(QStringLiteral("fraCopA"));
    auto* copGrid = new QGridLayout(fraCopA);
    chkCopA = new QCheckBox(QStringLiteral("Copiar a"), fraCopA);
    chkCopA->setObjectName(QStringLiteral("chkCopA"));
    chkMovA = new QCheckBox(QStringLiteral("Mover a"), fraCopA);
    chkMovA->setObjectName(QStringLiteral("chkMovA"));
    chkCopHist = new QCheckBox(QStringLiteral("Conservar copias fechadas"), fraCopA);
    chkCopHist->setObjectName(QStringLiteral("chkCopHist"));
    chkCopHist->setToolTip(QStringLiteral("Cada noche una copia con fecha y hora en su nombre, en lugar de una sola que se "
                                          "reemplaza; las viejas se borran como las de la carpeta de backup"));
    txtCopA = new QLineEdit(fraCopA);
    txtCopA->setObjectName(QStringLiteral("txtCopA"));
    cmdBP[1] = pictureButton(fraCopA, QStringLiteral("cmdBP_1"));
    cmdBP[1]->setToolTip(QStringLiteral("Elegir carpeta"));
    cmdAbr[1] = pictureButton(fraCopA, QStringLiteral("cmdAbr_1"));
    cmdAbr[1]->setToolTip(QStringLiteral("Abrir carpeta"));
    lblNomArchCopA = new QLabel(QStringLiteral("Archivo de copia"), fraCopA);
    lblNomArchCopA->setObjectName(QStringLiteral("lblNomArchCopA"));
    txtNomArchCopA = new QLineEdit(fraCopA);
    txtNomArchCopA->setObjectName(QStringLiteral("txtNomArchCopA"));
    auto* checks = new QHBoxLayout;
    checks->addWidget(chkCopA);
    checks->addWidget(chkMovA);
    checks->addStretch(1);
    checks->addWidget(chkCopHist);
    copGrid->addLayout(checks, 0, 0, 1, 4);
    copGrid->addWidget(txtCopA, 1, 0, 1, 2);
    copGrid->addWidget(cmdBP[1], 1, 2);
    copGrid->addWidget(cmdAbr[1], 1, 3);
    copGrid->addWidget(lblNomArchCopA, 2, 0);
    copGrid->addWidget(txtNomArchCopA, 2, 1, 1, 3);
    copGrid->setColumnStretch(1, 1);
    layout->addWidget(fraCopA);

    frmEjc = new QGroupBox(page);
    frmEjc->setObjectName(QStringLiteral("frmEjc"));
    auto* ejcGrid = new QGridLayout(frmEjc);
    chkExePos = new QCheckBox(QStringLiteral("Ejecutar despues"), frmEjc);
    chkExePos->setObjectName(QStringLiteral("chkExePos"));
    Label1 = new QLabel(QStringLiteral("Comando"), frmEjc);
    Label1->setObjectName(QStringLiteral("Label1"));
    txtCmd = new QLineEdit(frmEjc);
    txtCmd->setObjectName(QStringLiteral("txtCmd"));
    cmdAbr[2] = pictureButton(frmEjc, QStringLiteral("cmdAbr_2"));
    cmdAbr[2]->setToolTip(QStringLiteral("Elegir comando"));
    ejcGrid->addWidget(chkExePos, 0, 0, 1, 3);
    ejcGrid->addWidget(Label1, 1, 0);
    ejcGrid->addWidget(txtCmd, 1, 1);
    ejcGrid->addWidget(cmdAbr[2], 1, 2);
    ejcGrid->setColumnStretch(1, 1);
    layout->addWidget(frmEjc);
    layout->addStretch(1);
    return page;
}

void frmQuillon::placeDaysBox()
{
    // Over the twelve blanks between "de" and "días" of the caption.
    QStyleOptionButton opt;
    // The style gives the rectangle of the check box's text. The box starts after the advance of
    // the caption up to "de ", is ten blanks wide (at least 24 pixels), at most a line plus 6
    // pixels high, and centred vertically in the check box.
    opt.initFrom(chkBrrZipFch);
    opt.text = chkBrrZipFch->text();
    const QRect contents = chkBrrZipFch->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, chkBrrZipFch);
    const QFontMetrics fm(chkBrrZipFch->font());
    const int x = contents.left() + fm.horizontalAdvance(QStringLiteral("Borrar .zip con mas de "));
    const int w = fm.horizontalAdvance(QString(10, u' '));
    const int h = qMin(chkBrrZipFch->height(), fm.height() + 6);
    txtDs->setGeometry(x, (chkBrrZipFch->height() - h) / 2, qMax(w, 24), h);
}

void frmQuillon::fitLogView()
{
    // Four lines high, whatever the font: the tabs have the rest.
    txtLog->setFixedHeight(txtLog->fontMetrics().lineSpacing() * 4 + 2 * txtLog->frameWidth() +
                             int(txtLog->document()->documentMargin() * 2));
}

void frmQuillon::wireEvents()
{
    connect(cmdCrg, &QToolButton::clicked, this, [this] { cmdCrg_Click(); });
    connect(cmdGrd, &QToolButton::clicked, this, [this] { cmdGrd_Click(); });
    // The server box and the database list are watched for losing focus; see eventFilter.
    cboSvr->installEventFilter(this);
    lbxDB->installEventFilter(this);
    // The user, the password and the check boxes are copied into members that Ctl_Hab and job()
    // read, and each change recomputes the enabled state.
    connect(txtUsr, &QLineEdit::textChanged, this, [this](const QString& t) {
        loginUser_ = t;
        Ctl_Hab();
    });
    connect(txtPsw, &QLineEdit::textChanged, this, [this](const QString& t) {
        loginPassword_ = t;
        Ctl_Hab();
    });
    connect(txtCmd, &QLineEdit::textChanged, this, [this](const QString& t) {
        txtCmd->setToolTip(t);
        Ctl_Hab();
    });
    connect(lbxDB, &QListWidget::itemSelectionChanged, this, [this] {
        // A selection the user makes replaces the configuration's list, names not found included.
        if (!selectingDbs_) missingDbs_.clear();
        Ctl_Hab();
    });
    connect(chkZip, &QCheckBox::toggled, this, [this](bool on) {
        flagZip_ = on;
        Ctl_Hab();
    });
    connect(chkElm, &QCheckBox::toggled, this, [this](bool on) {
        flagElm_ = on;
        Ctl_Hab();
    });
    connect(chkUsaRAR, &QCheckBox::toggled, this, [this](bool on) {
        flagUsaRAR_ = on;
        Ctl_Hab();
    });
    connect(chkExePos, &QCheckBox::toggled, this, [this] { Ctl_Hab(); });
    // Copy and move exclude each other, however a box changes.
    connect(chkCopA, &QCheckBox::toggled, this, [this](bool on) {
        flagCop_ = on;
        if (on) chkMovA->setChecked(false);
        Ctl_Hab();
    });
    connect(chkMovA, &QCheckBox::toggled, this, [this](bool on) {
        flagMov_ = on;
        if (on) chkCopA->setChecked(false);
        Ctl_Hab();
    });
    connect(cmdCnx, &QPushButton::clicked, this, [this] { cmdCnx_Click(); });
    connect(cmdBak, &QPushButton::clicked, this, [this] { cmdBak_Click(); });
    for (int i = 0; i < 2; ++i)
        connect(cmdBP[i], &QToolButton::clicked, this, [this, i] { cmdBP_Click(i); });
    for (int i = 0; i < 4; ++i)
        connect(cmdAbr[i], &QToolButton::clicked, this, [this, i] { cmdAbr_Click(i); });
    // The free space is read again on each click, so it reflects what earlier backups have used.
    connect(lblDrvSpc, &ClickLabel::clicked, this, [this] { lblDrvSpc->setText(DrvSpc_Txt()); });
    // The menu's "&Conectar" and "&BackUp" do what their buttons do.
    connect(mnuArchivoConectar, &QAction::triggered, this, [this] {
        // The menu items are disabled together with their buttons in Ctl_Hab; the check here also
        // covers a shortcut that fires while a button is disabled.
        if (cmdCnx->isEnabled()) cmdCnx_Click();
    });
    connect(mnuArchivoBackUp, &QAction::triggered, this, [this] {
        if (cmdBak->isEnabled()) cmdBak_Click();
    });
    connect(mnuGnrSQL, &QAction::triggered, this, [this] { mnuGnrSQL_Click(); });
    connect(mnuArchivoVerLog, &QAction::triggered, this, [this] { mnuArchivoVerLog_Click(); });
    connect(mnuArchivoSalir, &QAction::triggered, this, [this] { close(); });
    connect(cmdCan, &QPushButton::clicked, this, [this] { cmdCan_Click(); });
    connect(runClock_, &QTimer::timeout, this, [this] { showElapsed(); });
}

bool frmQuillon::eventFilter(QObject* watched, QEvent* event)
{
    // Losing focus validates what was typed in the server box and records the current database.
    // The filter only watches; every event still goes on to the base class.
    if (event->type() == QEvent::FocusOut) {
        if (watched == cboSvr) cboSvr_Validate();
        if (watched == lbxDB && lbxDB->currentItem()) currentDb_ = lbxDB->currentItem()->text();
    }
    if (watched == chkBrrZipFch &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show || event->type() == QEvent::FontChange))
        placeDaysBox();
    if (watched == txtLog && event->type() == QEvent::FontChange) fitLogView();
    return QMainWindow::eventFilter(watched, event);
}

void frmQuillon::Form_Load()
{
    // Runs only once, however often it is called. Busy keeps a close that arrives meanwhile
    // pending until loading ends.
    if (loaded_) return;
    loaded_ = true;
    Busy busy(*this);
    // Image list and the pictures of the buttons.
    iml.insert(QStringLiteral("ABRIR"), style()->standardIcon(QStyle::SP_DialogOpenButton));
    iml.insert(QStringLiteral("ARBOL"), style()->standardIcon(QStyle::SP_DirIcon));
    iml.insert(QStringLiteral("GUARDAR"), style()->standardIcon(QStyle::SP_DialogSaveButton));
    // cmdAbr[3] is not in this list; it shows the text "..." set when it was built.
    for (QToolButton* b : {cmdAbr[0], cmdAbr[1], cmdAbr[2], cmdCrg}) b->setIcon(iml.value(QStringLiteral("ABRIR")));
    for (QToolButton* b : {cmdBP[0], cmdBP[1]}) b->setIcon(iml.value(QStringLiteral("ARBOL")));
    cmdGrd->setIcon(iml.value(QStringLiteral("GUARDAR")));
    setWindowTitle(QStringLiteral("Quillon"));
    setWindowIcon(programIcon());
    Ini();
}

void frmQuillon::Ini()
{
    // The component is created here and not in the constructor, so connecting to the server
    // happens when the window loads.
    sql_ = factory_();
    // The server's progress, for what the run says it belongs to.
    connect(sql_.get(), &SqlServer::PercentComplete, this, [this](const QString&, int percent) {
        // Progress counts only while a step has set sqlPercentPrefix_; otherwise it is ignored.
        // processEvents keeps the window painting while the server works.
        if (sqlPercentPrefix_.isEmpty()) return;
        showStepPercent(percent);
        sb_Set(sqlPercentPrefix_ + QStringLiteral(": ") + QString::number(percent) + QLatin1Char('%'));
        processEvents();
    });
    connect(sql_.get(), &SqlServer::Complete, this, [this](const QString&) {
        if (!sqlCompleteText_.isEmpty()) sb_Set(sqlCompleteText_);
    });
    // The window follows the component: a connection found dead disables what needs one.
    connect(sql_.get(), &SqlServer::ConnectionLost, this, [this] {
        connected_ = false;
        Ctl_Hab();
    });
    // The configuration list, the configuration named "Cfg" and the server list are loaded before
    // connecting, because Conectar takes the server from vcpSvr.
    LCfg_Crg();
    Cfg_Crg(QStringLiteral("Cfg"));
    LSvr_Crg();
    if (!NoEsReg) {
        Conectar(vcpSvr);
        // Connected, the selection was made against the server's list; without a connection
        // every name of the configuration is one the server did not list.
        if (!connected_) DBs_Sel();
    }
    lblDrvSpc->setText(DrvSpc_Txt());
    Ctl_Hab();
}

// Counts nested work. The last one to end honours a close requested meanwhile by queueing close(),
// which then runs after the current call stack has unwound, when busy_ is already 0.
frmQuillon::Busy::Busy(frmQuillon& w) : w_(w) { ++w_.busy_; }

frmQuillon::Busy::~Busy()
{
    if (--w_.busy_ == 0 && w_.closePending_) {
        w_.closePending_ = false;
        QMetaObject::invokeMethod(&w_, &QWidget::close, Qt::QueuedConnection);
    }
}

void frmQuillon::closeEvent(QCloseEvent* event)
{
    // While work is on the stack the close is always refused here. It is either dropped ("No" to
    // cancelling the run) or remembered in closePending_, so Busy closes the window when busy_
    // reaches 0.
    if (busy_ > 0) {
        // Closing the window during a backup asks what "Cancelar" asks: "No" leaves the run (and
        // the window) as they were. Other work, and a run being stopped, cannot be interrupted:
        // the window closes when it ends.
        if (runShown_ && !kv::stopRequested() && !cmdCan_Click()) {
            event->ignore();
            return;
        }
        closePending_ = true;
        event->ignore();
        return;
    }
    // Only with no work pending: disconnect, save and log, then let the window close.
    Form_Unload();
    event->accept();
}

void frmQuillon::Form_Unload()
{
    // Runs at most once, and only after Form_Load; a second close queued by Busy therefore does
    // nothing here. Busy keeps a close that arrives during its processEvents pending.
    if (unloaded_ || !loaded_) return;
    unloaded_ = true;
    Busy busy(*this);
    sb_Set(QStringLiteral("Desconectando..."));
    if (sql_) {
        try {
            // A failing disconnect is only reported on standard error; the component is still
            // released and the window still closes.
            sql_->DisConnect();
        } catch (const kv::AppError& e) {
            qWarning().noquote() << "disconnect:" << e.text();
        }
        sql_.reset();
    }
    connected_ = false;
    // An unattended run writes no settings: the file may be read-only, and the working
    // configuration is the person's.
    if (!program().batch) Cfg_Grd(QStringLiteral("Cfg"));
    try {
        kv::WriteLog(QStringLiteral("--Fin Quillon--"), program().logPath, QString(), true);
    } catch (const kv::AppError& e) {
        qWarning().noquote() << e.text();
    }
}

void frmQuillon::logLine(const QString& text) const
{
    // An empty text only clears the status bar: the log gets no empty line.
    const QString line = logText(text);
    // A text that is only blanks is neither logged nor shown.
    if (line.trimmed().isEmpty()) return;
    try {
        // One line per text: a text of several lines is joined.
        kv::WriteLog(line, program().logPath, QString(), true);
    } catch (const kv::AppError& e) {
        // The text stays on screen; the log's failure goes to standard error once per text.
        static QString last;
        if (last != e.description()) qWarning().noquote() << e.text();
        last = e.description();
    }
    // The panel copy of the line is kept only while a run is shown, with the clock's time of day
    // in front.
    if (runShown_) txtLog->appendPlainText(kv::clock().now().toString(QStringLiteral("HH:mm:ss ")) + line);
}

void frmQuillon::sb_Set(const QString& message)
{
    // The tooltip repeats the text, because the panel may cut off a long one. processEvents lets
    // the new text paint even in the middle of long work.
    sbPanel->setText(message);
    sbPanel->setToolTip(message);
    logLine(message);
    processEvents();
}

void frmQuillon::progress(const QString& label, int percent)
{
    (void)label;  // the step is named by the run
    // A negative percent ends a measure; the next step starts its own.
    if (percent >= 0) showStepPercent(percent);
    processEvents();
}

void frmQuillon::showStepPercent(int percent)
{
    if (!runShown_) return;
    // Setting the range again ends the busy animation that showRunStep started with a 0..0 range.
    // Values are clamped: 120 shows 100 and -3 shows 0.
    prbPaso->setRange(0, 100);
    prbPaso->setValue(qBound(0, percent, 100));
}

void frmQuillon::processEvents() { QCoreApplication::processEvents(); }

void frmQuillon::Msg_Dsp(const QString& message, int style, const QString& title)
{
    // Once the user has cancelled the run, nobody waits for its messages: they go to the log,
    // as in an unattended run.
    if (running_ && kv::stopRequestedByProgram()) {
        logLine(message);
        return;
    }
    quillon::Msg_Dsp(message, style, title, this);
}

void frmQuillon::Ctl_Hab()
{
    // Only a server name with more than blanks counts. Connecting also needs a user and a password
    // that are more than blanks.
    const bool haveServer = !trimBlanks(vcpSvr).isEmpty();
    for (QWidget* w : {static_cast<QWidget*>(lblUsr), static_cast<QWidget*>(txtUsr), static_cast<QWidget*>(lblPsw),
                       static_cast<QWidget*>(txtPsw)})
        w->setEnabled(NoEsReg);
    // Each rule that follows another control takes that control's own rule, not its effective
    // state, which also depends on the page or window around it.
    const bool canConnect = haveServer && !trimBlanks(loginUser_).isEmpty() && !trimBlanks(loginPassword_).isEmpty();
    cmdCnx->setEnabled(canConnect);
    mnuArchivoConectar->setEnabled(canConnect);
    const bool listAvailable = connected_ && haveServer;
    lbxDB->setEnabled(listAvailable);
    lblDB->setEnabled(listAvailable);
    tabPro->setTabEnabled(1, listAvailable);
    // The backup file name can never be typed in, and it takes the button colour, so it reads as a
    // label. showBackupName fills it.
    txtArchBak->setReadOnly(true);
    txtArchBak->setBackgroundRole(QPalette::Button);
    QPalette pal = txtArchBak->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Button));
    txtArchBak->setPalette(pal);
    txtCopA->setEnabled(flagCop_);
    // Dated copies apply to both copying and moving, while only the copy folder box follows
    // copying.
    chkCopHist->setEnabled(flagCop_ || flagMov_);
    txtCmd->setEnabled(chkExePos->isChecked());
    for (QWidget* w : {static_cast<QWidget*>(txtWinRARPth), static_cast<QWidget*>(txtWinRARPmt),
                       static_cast<QWidget*>(txtWinRARPrb), static_cast<QWidget*>(cmdAbr[3])})
        w->setEnabled(flagUsaRAR_);
    // A backup needs a connection and at least one selected database.
    const bool canBackUp = connected_ && !lbxDB->selectedItems().isEmpty();
    cmdBak->setEnabled(canBackUp);
    mnuArchivoBackUp->setEnabled(canBackUp);
}

QList<DrvInfo> Drv_Lst()
{
    QList<DrvInfo> out;
    for (const QStorageInfo& v : QStorageInfo::mountedVolumes()) {
        DrvInfo d;
        d.root = v.rootPath();
        d.device = v.device();
        d.fileSystem = v.fileSystemType();
        d.name = v.name();
        d.bytesAvailable = v.bytesAvailable();
        d.ready = v.isValid() && v.isReady();
        // For "/dev/sda1" the file read is /sys/class/block/sda1/removable. When that file does
        // not exist, the one in the directory above is tried. The drive counts as removable only
        // when the file can be read and holds "1"; otherwise it counts as fixed.
        if (d.device.startsWith("/dev/")) {
            const QString sysBlock = QStringLiteral("/sys/class/block/") + QString::fromLocal8Bit(d.device.mid(5));
            QFile removable(sysBlock + QStringLiteral("/removable"));
            if (!removable.exists()) removable.setFileName(sysBlock + QStringLiteral("/../removable"));
            d.removable = removable.open(QIODevice::ReadOnly) && removable.readAll().trimmed() == "1";
        }
        out << d;
    }
    return out;
}

QString DrvSpc_Txt(QList<DrvInfo> drives, const QLocale& locale)
{
    // Lines end in CR LF; each one has the mount point, the volume name in brackets and the free
    // space in GiB with one decimal in the given locale.
    QString text = QStringLiteral("Espacio libre\r\n");
    QSet<QByteArray> devices;
    // A disk mounted in several places is listed once, at its shortest mount point.
    std::stable_sort(drives.begin(), drives.end(),
                     [](const DrvInfo& a, const DrvInfo& b) { return a.root.size() < b.root.size(); });
    for (const DrvInfo& v : drives) {
        // Ready, local, fixed disks: a block device that is not a loop image, a CD or removable.
        if (!v.ready || !v.device.startsWith("/dev/") || v.device.startsWith("/dev/loop") || v.removable) continue;
        if (v.fileSystem == "iso9660" || v.fileSystem == "udf" || v.fileSystem == "squashfs") continue;
        if (devices.contains(v.device)) continue;
        devices.insert(v.device);
        const QString name = v.name.isEmpty() ? QStringLiteral("(Sin Nombre)") : v.name;
        // Example: 1610612736 bytes free are 1.5 GiB, shown as "1.5" or "1,5" depending on the
        // locale.
        const double gb = double(v.bytesAvailable) / (1024.0 * 1024.0 * 1024.0);
        text += v.root + QStringLiteral(":[") + name + QStringLiteral("] - ") + locale.toString(gb, 'f', 1) +
                QStringLiteral(" GB\r\n");
    }
    return text;
}

QString frmQuillon::DrvSpc_Txt() const { return quillon::DrvSpc_Txt(Drv_Lst(), QLocale::system()); }

JobView frmQuillon::job() const
{
    JobView j;
    j.pthBak = txtPthBak->text();
    j.zip = flagZip_;
    j.useRar = flagUsaRAR_;
    j.elm = flagElm_;
    j.cop = flagCop_;
    j.mov = flagMov_;
    j.prfSvr = chkPrfSvr->isChecked();
    j.brrZipFch = chkBrrZipFch->isChecked();
    j.exePos = chkExePos->isChecked();
    j.copA = txtCopA->text();
    j.ds = txtDs->text();
    j.cmd = txtCmd->text();
    j.winRarPth = txtWinRARPth->text();
    j.winRarPmt = txtWinRARPmt->text();
    j.winRarPrb = txtWinRARPrb->text();
    j.checksum = chkChecksum->isChecked();
    // With no item the combo's index is -1, which becomes 0.
    j.verif = qMax(0, cboVerif->currentIndex());
    j.conservar = spnConservar->value();
    j.copHist = chkCopHist->isChecked();
    return j;
}

int frmQuillon::dbCount() const { return lbxDB->count(); }
QString frmQuillon::dbText(int index) const { return lbxDB->item(index)->text(); }
bool frmQuillon::dbSelected(int index) const { return lbxDB->item(index)->isSelected(); }
void frmQuillon::showBackupName(const QString& baseName) { txtArchBak->setText(baseName); }
void frmQuillon::showCopyDestination(const QString& path) { txtNomArchCopA->setText(path); }

void frmQuillon::setRunning(bool running)
{
    // A repeated call changes nothing, so the Busy held for the run is never doubled or released
    // twice.
    if (running == running_) return;
    running_ = running;
    fraCfg->setEnabled(!running);
    menuBar()->setEnabled(!running);
    if (running) {
        // The run holds a Busy for its whole length, so closing the window during it goes through
        // the busy branch of closeEvent.
        runBusy_ = std::make_unique<Busy>(*this);
        return;
    }
    if (runShown_) {
        // The panel stays with the run's lines until the next one; the rest of the window comes back.
        runShown_ = false;
        runClock_->stop();
        showElapsed();
        cmdCan->setEnabled(false);
        // The last step shows whether the run ended cancelled, and the bar leaves busy mode.
        lblPaso->setText(kv::stopRequested() ? QStringLiteral("Cancelado") : QStringLiteral("Terminado"));
        prbPaso->setRange(0, 100);
    }
    // Releasing the run's Busy may close the window at once, when a close was requested during the
    // run.
    runBusy_.reset();
}

void frmQuillon::showRunStart(int databases)
{
    // runShown_ stays false in an unattended run, so every panel method returns at once and
    // logLine copies nothing to the panel.
    if (isUnattended()) return;  // nobody sees it: nothing is shown or kept
    runShown_ = true;
    runDatabases_ = databases;
    runTime_.start();
    runClock_->start();
    txtLog->clear();
    lblBase->setText(QString());
    lblPaso->setText(QString());
    prbPaso->setRange(0, 100);
    prbPaso->setValue(0);
    cmdCan->setEnabled(true);
    showElapsed();
    // The window grows only the first time the panel appears. Later runs reuse the room it already
    // has.
    if (fraEje->isHidden()) {
        // The panel takes its room below the tabs: the window grows by it as far as the screen allows.
        fraEje->show();
        const int extra = fraEje->sizeHint().height() + centralWidget()->layout()->spacing();
        resizeWithinScreen(QSize(width(), height() + extra));
    }
}

void frmQuillon::showRunDatabase(int number, const QString& name)
{
    if (!runShown_) return;
    // Example: "Base 2 de 5: Ventas".
    lblBase->setText(QStringLiteral("Base %1 de %2: %3").arg(number).arg(runDatabases_).arg(name));
}

void frmQuillon::showRunStep(const QString& step)
{
    if (!runShown_) return;
    lblPaso->setText(step);
    // Busy until the step's first measure (a step without one stays so).
    prbPaso->setRange(0, 0);
}

void frmQuillon::showElapsed()
{
    // Before the first run the time is 0. Example: 3725 seconds show as "Tiempo: 01:02:05"; hours
    // are not limited to two digits.
    const qint64 secs = runTime_.isValid() ? runTime_.elapsed() / 1000 : 0;
    lblTmp->setText(QStringLiteral("Tiempo: %1:%2:%3")
                        .arg(secs / 3600, 2, 10, QLatin1Char('0'))
                        .arg(secs / 60 % 60, 2, 10, QLatin1Char('0'))
                        .arg(secs % 60, 2, 10, QLatin1Char('0')));
}

bool frmQuillon::cmdBak_Click()
{
    const bool ok = Exe_Bakup(*this);
    // A cancel ends with the run it cancelled; a termination signal's request stays.
    kv::withdrawStop();
    return ok;
}

bool frmQuillon::cmdCan_Click()
{
    // Returns true when a stop is already requested, and false when there is no run to cancel.
    if (!runShown_ || kv::stopRequested()) return kv::stopRequested();
    // The question is modal and processes events while it waits, which is why both conditions are
    // checked again after it.
    if (!kv::dialogs().question(this, QStringLiteral("¿Cancelar el backup en curso?"), QString())) return false;
    // The run may have ended, or a signal come, while the question waited.
    if (!runShown_ || kv::stopRequested()) return kv::stopRequested();
    // The run stops at its next check; "Cancelar" is disabled so the request is not repeated.
    kv::requestStop(0);
    cmdCan->setEnabled(false);
    lblPaso->setText(QStringLiteral("Cancelando..."));
    return true;
}

void frmQuillon::cmdCnx_Click()
{
    Conectar(vcpSvr);
    sb_Set(QStringLiteral("Listo"));
    Ctl_Hab();
}

void frmQuillon::mnuGnrSQL_Click() { Exe_GnrQuillon(*this); }

void frmQuillon::cmdBP_Click(int index)
{
    // Index 0 sets the backup folder and any other index sets the copy folder. A cancelled choice
    // leaves the box unchanged.
    QLineEdit* box = index == 0 ? txtPthBak : txtCopA;
    const QString folder = kv::Folder_Sel(this, QStringLiteral("Carpeta destino"), kv::kFolderSelQuillon);
    if (!folder.isEmpty()) box->setText(Pth_Bsl(folder));
    // The copy folder box is disabled while copying is off, so it does not take the focus then.
    if (box->isEnabled()) box->setFocus();
    Ctl_Hab();
}

void frmQuillon::cmdAbr_Click(int index)
{
    // 0 and 1 open the backup and copy folders. 2 and 3 pick the command and the WinRAR program,
    // with filters given as description|pattern pairs; a cancelled pick keeps the old text. Any
    // other index does nothing.
    switch (index) {
    case 0:
        kv::dialogs().shellOpen(this, txtPthBak->text(), QString());
        break;
    case 1:
        kv::dialogs().shellOpen(this, txtCopA->text(), QString());
        break;
    case 2: {
        const QString f = kv::dialogs().openFile(this, QString(),
                                                 QStringLiteral("Ejecutables (*.exe;*.bat)|*.exe;*.bat|Todos (*.*)|*.*"),
                                                 txtCmd->text());
        if (!f.isEmpty()) txtCmd->setText(f);
        break;
    }
    case 3: {
        const QString f = kv::dialogs().openFile(this, QString(),
                                                 QStringLiteral("WinRAR (WinRAR.exe)|WinRAR.exe|Todos (*.*)|*.*"),
                                                 txtWinRARPth->text());
        if (!f.isEmpty()) txtWinRARPth->setText(f);
        break;
    }
    default:
        break;
    }
}

void frmQuillon::mnuArchivoVerLog_Click()
{
    // Opens the log file with the program's folder as the working directory.
    kv::dialogs().shellOpen(this, program().logPath, Pth_Bsl(kv::programFolder()));
}

}  // namespace quillon

