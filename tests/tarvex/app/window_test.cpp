// The window and its configuration dialog on real widgets (offscreen): the toolbar, the layout in
// twips, start-up with and without settings, the log routine and its daily file, the dialog's
// controls and pickers, DlgCfg_Dsp's writes, "Salir", and the tools "Respaldar Fix" and
// "Aplicar Kavrin".

#include "KV_DlgCfg.h"
#include "exit_status.h"
#include "kv_eptbf.h"
#include "folder_sel.h"
#include "ini.h"
#include "kv_log.h"
#include "program.h"
#include "tarvex_fixture.h"
#include "test_util.h"
#include "twips.h"
#include "unattended.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QDeadlineTimer>
#include <QThread>
#include <functional>
#include <QToolBar>
#include <QToolButton>
#include <functional>

#include <sys/stat.h>

using namespace tarvex;
using tvtest::WindowTest;

namespace {

// Writes a picture of the widget into $TARVEX_SCREENSHOTS (when set) for a person to look at.
void screenshot(QWidget* w, const QString& name)
{
    const QPixmap pm = w->grab();
    ASSERT_FALSE(pm.isNull());
    const QString folder = qEnvironmentVariable("TARVEX_SCREENSHOTS");
    if (!folder.isEmpty()) pm.save(QDir(folder).filePath(name));
}

// A transport that records what is asked of it.
class RecordingTransport : public Transport {
public:
    explicit RecordingTransport(QStringList* calls) : calls_(calls) {}
    void connect() override { *calls_ << QStringLiteral("connect"); }
    void fetch(const Download& d) override { *calls_ << QStringLiteral("fetch ") + d.file; }
    void cancel() override { *calls_ << QStringLiteral("cancel"); }
    void endSession() override { *calls_ << QStringLiteral("endSession"); }

private:
    QStringList* calls_;
};

// Runs `drive` on the configuration dialog once it is shown modally.
void whenDialogShows(const std::function<void(KV_DlgCfg&)>& drive)
{
    QTimer::singleShot(0, [drive] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dlg = qobject_cast<KV_DlgCfg*>(w); dlg && dlg->isVisible()) {
                drive(*dlg);
                return;
            }
        }
        ADD_FAILURE() << "the configuration dialog is not shown";
    });
}

// Clicks the toolbar's button of a tool, as a person would.
void clickTool(QToolBar* bar, QAction* tool)
{
    auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(tool));
    ASSERT_NE(button, nullptr) << tool->objectName().toStdString();
    button->click();
}

}  // namespace

TEST_F(WindowTest, CaptionToolbarAndControls)
{
    auto w = open();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Obtener Actualización"));
    ASSERT_EQ(w->atbPro->objectName(), QStringLiteral("atbPro"));
    QStringList layout;
    for (QAction* a : w->atbPro->actions()) {
        if (a->isSeparator()) {
            layout << QStringLiteral("|");
            continue;
        }
        layout << a->objectName() + QLatin1Char('=') + a->iconText() + QLatin1Char('=') + a->toolTip();
    }
    EXPECT_EQ(layout, (QStringList{
                          QStringLiteral("Cfg=&Configuración=Configuración"),
                          QStringLiteral("|"),
                          QStringLiteral("ID_RespaldarFix=Respaldar Fix=Respaldar carpeta Fix"),
                          QStringLiteral("|"),
                          QStringLiteral("ID_Descargar=&Descargar=Descargar actualización de Orbelix"),
                          QStringLiteral("ID_AplicarKavrin=&Aplicar Kavrin=Aplicar Kavrin"),
                      }));
    for (QAction* a : w->atbPro->actions()) EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();
    EXPECT_EQ(w->cmdCancel->text(), QStringLiteral("Salir"));
    EXPECT_EQ(w->txtLog->toPlainText(), QString());
    EXPECT_EQ(w->lblSt->text(), QString());
}

TEST_F(WindowTest, ToolsAreDispatchedByTheirExactId)
{
    home_.writeIni(QStringLiteral("TipCon"), QStringLiteral("0"));
    auto w = open();
    for (const char* id : {"id_descargar", "ID_DESCARGAR", "Descargar", "", "cfg"}) w->atbPro_ToolClick(QString::fromLatin1(id));
    EXPECT_EQ(logBox(*w), QStringList());
    EXPECT_TRUE(dialogs_.calls.isEmpty());
    w->toolDescargar->trigger();
    EXPECT_EQ(logBox(*w), (QStringList{QStringLiteral("Iniciar Ejecución"), QStringLiteral("Fin")}));
}

TEST_F(WindowTest, LayoutInTwips)
{
    auto w = open();
    w->resize(640, 440);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->size(), QSize(640, 440));
    const QWidget* area = w->centralWidget();
    const int formW = pxToTwips(w.get(), w->width()), formH = pxToTwips(w.get(), w->height());
    EXPECT_EQ(w->txtLog->geometry(), QRect(twipsToPx(w.get(), 60), twipsToPx(w.get(), 60),
                                           twipsToPx(w.get(), formW - 220), twipsToPx(w.get(), formH - 1600)));
    const QRect log = w->txtLog->geometry(), button = w->cmdCancel->geometry(), label = w->lblSt->geometry();
    EXPECT_NEAR(button.right(), log.right(), 1) << "right edges aligned";
    EXPECT_NEAR(button.top(), log.bottom() + 1 + twipsToPx(w.get(), 120), 1);
    EXPECT_EQ(label.top(), button.top());
    EXPECT_EQ(label.left(), log.left());
    EXPECT_LT(label.right(), button.left());
    // Everything is inside the area below the toolbar, which is below the toolbar.
    EXPECT_TRUE(area->rect().contains(log));
    EXPECT_TRUE(area->rect().contains(button));
    EXPECT_GE(area->geometry().top(), w->atbPro->geometry().bottom());
    w->setStatus(QStringLiteral("PROG.EXE.13.ZIP 42%"));
    w->Log_Msg(QStringLiteral("Iniciar Ejecución"));
    w->Log_Msg(QStringLiteral("Bajar Archivo (/5.0) LSTCOMP.TXT"));
    screenshot(w.get(), QStringLiteral("tarvex-640x440.png"));

    // Larger: the log grows with the window.
    w->resize(900, 600);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->txtLog->width(), twipsToPx(w.get(), pxToTwips(w.get(), 900) - 220));
    const QRect large = w->txtLog->geometry();
    // Below 1600 twips of height the layout stays as it was.
    w->resize(300, 100);
    QCoreApplication::processEvents();
    EXPECT_EQ(w->txtLog->geometry(), large);
}

TEST_F(WindowTest, StartUpWithoutSettingsFile)
{
    auto w = open();
    EXPECT_FALSE(w->startupFailed());
    EXPECT_TRUE(dialogs_.calls.isEmpty());
    EXPECT_EQ(w->state().VrsSis, QStringLiteral("5.0")) << "trimmed";
    EXPECT_EQ(w->state().ArchIni, home_.path() + QStringLiteral("/Tarvex.ini"));
    EXPECT_EQ(w->state().cfg.DirTbj, home_.path() + QLatin1Char('/'));
    EXPECT_EQ(w->state().cfg.DirFix, home_.path() + QLatin1Char('/'));
    EXPECT_EQ(w->state().DirVrs, home_.path() + QStringLiteral("/5.0/"));
    EXPECT_EQ(w->state().cfg.TipCon, 1);
    EXPECT_EQ(w->state().cfg.Srv, QStringLiteral("Server"));
    EXPECT_FALSE(QFile::exists(home_.ini()));

    // A blank working folder.
    home_.writeIni(QStringLiteral("DirTbj"), QStringLiteral("   "));
    auto v = open();
    EXPECT_EQ(v->state().cfg.DirTbj, QStringLiteral("/"));
    EXPECT_EQ(v->state().DirVrs, QStringLiteral("/5.0/"));
}

// Without the installed version a run would work in DirTbj itself (the program folder by default):
// a registry that cannot be read, a missing or empty VrsSis, or one that is not a folder name is a
// start-up failure that names the registry file, and a run started from the window stops at once.
TEST_F(WindowTest, NoRegistryOrNoVersionIsAStartUpFailure)
{
    const QString registry = home_.registry();
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString expected;
    } cases[] = {
        {"no file", [&] { QFile::remove(registry); }, QStringLiteral("No se puede leer el registro ") + registry},
        {"no VrsSis", [&] { home_.writeRegistry({{QStringLiteral("PROG.EXE"), QStringLiteral("5.0.1")}}); },
         QStringLiteral("falta el valor VrsSis")},
        {"blank VrsSis", [&] { home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("   ")}}); },
         QStringLiteral("falta el valor VrsSis")},
        {"VrsSis ..", [&] { home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("..")}}); },
         QStringLiteral("no es un nombre de carpeta")},
        {"VrsSis a/b", [&] { home_.writeRegistry({{QStringLiteral("VrsSis"), QStringLiteral("5.0/x")}}); },
         QStringLiteral("no es un nombre de carpeta")},
    };
    home_.writeIni(QStringLiteral("TipCon"), QStringLiteral("3"));
    kvtest::writeFile(home_.file(QStringLiteral("Temp.notas.txt")), "del usuario");
    for (const Case& c : cases) {
        c.prepare();
        dialogs_.calls.clear();
        auto w = open();
        EXPECT_TRUE(w->startupFailed()) << c.name;
        const auto boxes = dialogs_.callsOf(QStringLiteral("message"));
        ASSERT_EQ(boxes.size(), 1) << c.name;
        EXPECT_TRUE(boxes.first().text.contains(c.expected)) << c.name << ": " << boxes.first().text.toStdString();
        EXPECT_TRUE(boxes.first().text.contains(registry)) << c.name;
        w->atbPro_ToolClick(QStringLiteral("ID_Descargar"));
        const QStringList log = logBox(*w);
        ASSERT_EQ(log.size(), 2) << c.name;
        EXPECT_TRUE(log.last().startsWith(QStringLiteral("Error: "))) << c.name;
        EXPECT_EQ(kvtest::readFile(home_.file(QStringLiteral("Temp.notas.txt"))), QByteArray("del usuario")) << c.name;
    }
}

TEST_F(WindowTest, AStartUpFailureShowsItsBoxAndTheWindowOpensWithWhatWasLoaded)
{
    home_.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home_.writeIni(QStringLiteral("DirTbj"), QStringLiteral("/srv/tbj"));
    home_.writeIni(QStringLiteral("GrdLog"), QStringLiteral("quizá"));
    home_.writeIni(QStringLiteral("TipCon"), QStringLiteral("3"));
    auto w = open();
    ASSERT_TRUE(w->startupFailed());
    ASSERT_EQ(dialogs_.callsOf(QStringLiteral("message")).size(), 1);
    const auto box = dialogs_.callsOf(QStringLiteral("message")).first();
    EXPECT_TRUE(box.text.contains(QStringLiteral("GrdLog=\"quizá\""))) << box.text.toStdString();
    EXPECT_EQ(box.style, 0);
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->state().cfg.AplFix);
    EXPECT_EQ(w->state().cfg.DirTbj, QStringLiteral("/srv/tbj")) << "not normalized";
    EXPECT_EQ(w->state().cfg.TipCon, 0) << "not read";
    EXPECT_EQ(w->state().DirVrs, QString());
    EXPECT_EQ(logBox(*w), QStringList()) << "no run starts";

    // "/S": no box, and the program is to end at once with its status; nothing is logged.
    dialogs_.calls.clear();
    Unattended a(false);
    a.start();
    EXPECT_TRUE(a.startupFailed());
    EXPECT_TRUE(a.ending());
    EXPECT_TRUE(dialogs_.calls.isEmpty());
    EXPECT_EQ(a.exitStatus(), kv::ExitBadSettings);
    EXPECT_FALSE(a.run().running());
    EXPECT_TRUE(tvtest::filesIn(home_.path()).filter(QStringLiteral(".log")).isEmpty());
}

TEST_F(WindowTest, LogLinesGoToTheBoxAndToTheDailyFileAcrossMidnight)
{
    auto w = open();
    w->Log_Msg(QStringLiteral("sin archivo"));
    EXPECT_TRUE(tvtest::filesIn(home_.path()).filter(QStringLiteral(".log")).isEmpty()) << "GrdLog is off";

    w->state().cfg.GrdLog = true;
    const QDateTime before(QDate(2026, 12, 6), QTime(23, 59, 59));
    const QDateTime after(QDate(2026, 12, 7), QTime(0, 0, 1));
    clock_.set(before);
    w->Log_Msg(QStringLiteral("uno"));
    clock_.set(after);
    w->Log_Msg(QStringLiteral("dos\r\ntres"));
    w->Log_Msg(QString());
    EXPECT_EQ(logBox(*w), (QStringList{QStringLiteral("sin archivo"), QStringLiteral("uno"), QStringLiteral("dos"),
                                       QStringLiteral("tres"), QString()}));
    EXPECT_EQ(w->txtLog->textCursor().position(), w->txtLog->document()->characterCount() - 1) << "caret at the end";
    EXPECT_EQ(kvtest::readFile(home_.file(QStringLiteral("20261206.log"))), (tvtest::stamp(before) + QStringLiteral(":uno\r\n")).toUtf8());
    EXPECT_EQ(kvtest::readFile(home_.file(QStringLiteral("20261207.log"))),
              (tvtest::stamp(after) + QStringLiteral(":dos\r\ntres\r\n") + tvtest::stamp(after) + QStringLiteral(":\r\n")).toUtf8());

    // A daily file that cannot be written does not stop the log box.
    kv::setProgramFolder(home_.file(QStringLiteral("no-existe")));
    w->Log_Msg(QStringLiteral("cuatro"));
    EXPECT_EQ(logBox(*w).last(), QStringLiteral("cuatro"));
}

TEST_F(WindowTest, DialogControlsFollowIni)
{
    KV_DlgCfg dlg;
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Configuración"));
    EXPECT_EQ(dlg.lblSrv->text(), QStringLiteral("Servidor/Directorio fuente"));
    EXPECT_EQ(dlg.lblTbj->text(), QStringLiteral("Directorio de trabajo"));
    EXPECT_EQ(dlg.lblFix->text(), QStringLiteral("Directorio de fixes"));
    EXPECT_EQ(dlg.Label1->text(), QStringLiteral("Sufijo"));
    EXPECT_EQ(dlg.lblPfj->text(), QStringLiteral("Prefijo"));
    EXPECT_EQ(dlg.chkAplFx->text(), QStringLiteral("Aplicar Fixes"));
    EXPECT_EQ(dlg.chkBajSie->text(), QStringLiteral("Bajar archivos siempre"));
    EXPECT_EQ(dlg.chkGrdLog->text(), QStringLiteral("Guardar Log"));
    EXPECT_EQ(dlg.cmdAcp->text(), QStringLiteral("Ok"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dlg.cmdBP[i]->text(), QStringLiteral("..."));
    // Places in twips, scaled so that the captions of this font fit.
    EXPECT_GE(dlg.scale(), 1.0);
    EXPECT_EQ(dlg.px(1440), qRound(dlg.logicalDpiX() * dlg.scale()));
    EXPECT_EQ(dlg.opsDir->pos(), QPoint(dlg.px(2820), dlg.px(60)));
    EXPECT_EQ(dlg.txtFix->pos(), QPoint(dlg.px(1980), dlg.px(1140)));
    EXPECT_EQ(dlg.txtFix->width(), dlg.px(4995));
    EXPECT_EQ(dlg.txtPfj->width(), dlg.px(3315));
    EXPECT_EQ(dlg.cmdBP[2]->pos(), QPoint(dlg.px(7080), dlg.px(1200)));
    EXPECT_EQ(dlg.cmdAcp->pos(), QPoint(dlg.px(6360), dlg.px(3420)));
    EXPECT_EQ(dlg.txtPrx->pos(), QPoint(dlg.px(1980), dlg.px(2220)));
    EXPECT_EQ(dlg.lblPfj->pos().x(), dlg.px(60));
    for (QWidget* c : std::initializer_list<QWidget*>{dlg.lblSrv, dlg.lblTbj, dlg.lblFix})
        EXPECT_LE(c->sizeHint().width(), c->width()) << "the caption fits";
    EXPECT_LE(dlg.opsDir->sizeHint().width(), dlg.OpsHttp2->x() - dlg.opsDir->x());

    struct Case {
        qint16 tipCon;
        QRadioButton* selected;
        bool sourcePicker;
    };
    const Case cases[] = {{1, dlg.opsFtp, false}, {2, dlg.opsHttp, false}, {3, dlg.opsDir, true},
                          {4, dlg.OpsHttp2, false}};
    for (const Case& c : cases) {
        KV_DlgCfg d;
        d.Ini(true, false, true, QStringLiteral("srv"), QStringLiteral("/tbj/"), QStringLiteral("/fix/"), c.tipCon,
              QStringLiteral("upd"), QStringLiteral("_w"));
        const QRadioButton* buttons[4] = {d.opsFtp, d.opsHttp, d.opsDir, d.OpsHttp2};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(buttons[i]->isChecked(), i + 1 == c.tipCon) << c.tipCon;
        EXPECT_EQ(d.cmdBP[0]->isEnabled(), c.sourcePicker) << c.tipCon;
        EXPECT_TRUE(d.cmdBP[1]->isEnabled());
        EXPECT_TRUE(d.cmdBP[2]->isEnabled());
        EXPECT_TRUE(d.chkAplFx->isChecked());
        EXPECT_FALSE(d.chkBajSie->isChecked());
        EXPECT_TRUE(d.chkGrdLog->isChecked());
        EXPECT_EQ(d.txtSrv->text(), QStringLiteral("srv"));
        EXPECT_EQ(d.txtTbj->text(), QStringLiteral("/tbj/"));
        EXPECT_EQ(d.txtFix->text(), QStringLiteral("/fix/"));
        EXPECT_EQ(d.txtSfj->text(), QStringLiteral("upd"));
        EXPECT_EQ(d.txtPfj->text(), QStringLiteral("_w"));
    }
    // Clicking an option button runs Hab_BP.
    KV_DlgCfg d;
    d.Ini(false, false, false, {}, {}, {}, 1, {}, {});
    d.opsDir->click();
    EXPECT_TRUE(d.cmdBP[0]->isEnabled());
    d.opsHttp->click();
    EXPECT_FALSE(d.cmdBP[0]->isEnabled());
}

TEST_F(WindowTest, DialogPickersAndRet)
{
    KV_DlgCfg dlg;
    dlg.Ini(false, true, false, QStringLiteral("/mnt/act/"), QStringLiteral("/tbj/"), QStringLiteral("/fix/"), 3,
            QString(), QString());
    dlg.show();
    const QString chosen = home_.folder(QStringLiteral("elegida"));
    dialogs_.folders << chosen << QString() << QStringLiteral("/") << chosen;
    dlg.cmdBP[1]->click();
    EXPECT_EQ(dlg.txtTbj->text(), chosen + QLatin1Char('/'));
    dlg.cmdBP[2]->click();  // cancelled
    EXPECT_EQ(dlg.txtFix->text(), QStringLiteral("/fix/"));
    dlg.cmdBP[2]->click();  // the root keeps its one separator
    EXPECT_EQ(dlg.txtFix->text(), QStringLiteral("/"));
    dlg.cmdBP[0]->click();
    EXPECT_EQ(dlg.txtSrv->text(), chosen + QLatin1Char('/'));
    QStringList titles;
    for (const auto& c : dialogs_.callsOf(QStringLiteral("folder"))) {
        titles << c.title;
        EXPECT_EQ(c.style, kv::kFolderSelTarvex);
    }
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Directorio de trabajo"), QStringLiteral("Directorio de fixes"),
                                   QStringLiteral("Directorio de fixes"), QStringLiteral("Carpeta fuente")}));

    // Typed by hand, without the closing separator: taken as typed.
    dlg.txtPfj->setText(QStringLiteral("_w"));
    dlg.txtFix->setText(QStringLiteral("/a mano"));
    bool EsOk = true, AplFix = true, BajSie = false, GrdLog = true;
    QString Srv, DirTbj, DirFix, Sfj, Pfj;
    qint16 TipCon = 9;
    dlg.Ret(EsOk, AplFix, BajSie, GrdLog, Srv, DirTbj, DirFix, TipCon, Sfj, Pfj);
    EXPECT_FALSE(EsOk) << "not confirmed";
    EXPECT_FALSE(AplFix);
    EXPECT_TRUE(BajSie);
    EXPECT_FALSE(GrdLog);
    EXPECT_EQ(DirFix, QStringLiteral("/a mano"));
    EXPECT_EQ(Pfj, QStringLiteral("_w"));
    EXPECT_EQ(TipCon, 3);

    dlg.cmdAcp->click();
    EXPECT_FALSE(dlg.isVisible()) << "Ok hides the dialog";
    dlg.Ret(EsOk, AplFix, BajSie, GrdLog, Srv, DirTbj, DirFix, TipCon, Sfj, Pfj);
    EXPECT_TRUE(EsOk);

    // No connection type selected: TipCon is not written.
    KV_DlgCfg none;
    none.Ini(false, false, false, {}, {}, {}, 0, {}, {});
    TipCon = 7;
    none.Ret(EsOk, AplFix, BajSie, GrdLog, Srv, DirTbj, DirFix, TipCon, Sfj, Pfj);
    EXPECT_EQ(TipCon, 7);
    EXPECT_FALSE(none.cmdBP[0]->isEnabled());
}

TEST_F(WindowTest, DlgCfg_DspStoresWhatTheDialogReturnsAndWritesTheNineKeys)
{
    auto w = open();
    // Cancelled: the current values are written, which creates the file.
    whenDialogShows([](KV_DlgCfg& d) {
        screenshot(&d, QStringLiteral("tarvex-configuracion.png"));
        d.txtSrv->setText(QStringLiteral("otro"));
        d.reject();
    });
    w->DlgCfg_Dsp();
    EXPECT_EQ(w->state().cfg.Srv, QStringLiteral("Server"));
    const QString folder = home_.path() + QLatin1Char('/');
    EXPECT_EQ(QString::fromUtf8(kvtest::readFile(home_.ini())),
              QStringLiteral("[CFG]\r\nAplFix=False\r\nBajSie=False\r\nGrdLog=False\r\nTipCon=1\r\nSfj=\r\nPfj=\r\n"
                             "DirFix=%1\r\nDirTbj=%1\r\nSrv=Server\r\nProxy=\r\nClaveProxy=\r\n").arg(folder));

    // Confirmed: taken over, the folders completed, the source folder too in Directorio mode.
    home_.writeIni(QStringLiteral("EsperaRed"), QStringLiteral("9"));
    const QString clavePub = QStringLiteral("+/R5FhJpke/ToDt9+Y8xvSOXBEMfFpztSyUVQ21vwOo=");
    home_.writeIni(QStringLiteral("ClavePub"), clavePub);
    w->state().cfg.ClavePub = clavePub;  // as a start-up would have read it
    home_.writeIni(QStringLiteral("CertCA"), QStringLiteral("/etc/empresa/ca.pem"));
    w->state().cfg.CertCA = QStringLiteral("/etc/empresa/ca.pem");
    const QString source = home_.folder(QStringLiteral("fuente"));
    whenDialogShows([source](KV_DlgCfg& d) {
        d.opsDir->click();
        d.txtSrv->setText(QStringLiteral("  ") + source);
        d.txtTbj->setText(QStringLiteral("/srv/tbj"));
        d.txtFix->setText(QStringLiteral(" /srv/fix "));
        d.chkAplFx->setChecked(true);
        d.chkGrdLog->setChecked(true);
        d.txtSfj->setText(QStringLiteral("upd"));
        d.cmdAcp->click();
    });
    w->DlgCfg_Dsp();
    EXPECT_EQ(w->state().cfg.TipCon, 3);
    EXPECT_EQ(w->state().cfg.Srv, source + QLatin1Char('/'));
    EXPECT_EQ(w->state().cfg.DirTbj, QStringLiteral("/srv/tbj/"));
    EXPECT_EQ(w->state().cfg.DirFix, QStringLiteral("/srv/fix/"));
    EXPECT_EQ(w->state().DirVrs, QStringLiteral("/srv/tbj/5.0/"));
    EXPECT_TRUE(w->state().cfg.AplFix);
    EXPECT_TRUE(w->state().cfg.GrdLog);
    EXPECT_EQ(home_.readIni(QStringLiteral("TipCon")), QStringLiteral("3"));
    EXPECT_EQ(home_.readIni(QStringLiteral("Srv")), source + QLatin1Char('/'));
    EXPECT_EQ(home_.readIni(QStringLiteral("DirFix")), QStringLiteral("/srv/fix/"));
    EXPECT_EQ(home_.readIni(QStringLiteral("Sfj")), QStringLiteral("upd"));
    EXPECT_EQ(home_.readIni(QStringLiteral("EsperaRed")), QStringLiteral("9")) << "left alone";
    EXPECT_EQ(w->state().cfg.EsperaRed, 60) << "read at start-up only";
    EXPECT_EQ(home_.readIni(QStringLiteral("ClavePub")), clavePub) << "left alone";
    EXPECT_EQ(w->state().cfg.ClavePub, clavePub) << "kept by a confirmed dialog";
    EXPECT_EQ(home_.readIni(QStringLiteral("CertCA")), QStringLiteral("/etc/empresa/ca.pem")) << "left alone";
    EXPECT_EQ(w->state().cfg.CertCA, QStringLiteral("/etc/empresa/ca.pem")) << "kept by the dialog";

    // Confirmed with no connection type selected: 0 is stored.
    w->state().cfg.TipCon = 0;
    whenDialogShows([](KV_DlgCfg& d) {
        EXPECT_FALSE(d.opsFtp->isChecked() || d.opsHttp->isChecked() || d.opsDir->isChecked() || d.OpsHttp2->isChecked());
        d.cmdAcp->click();
    });
    w->DlgCfg_Dsp();
    EXPECT_EQ(home_.readIni(QStringLiteral("TipCon")), QStringLiteral("0"));
}

TEST_F(WindowTest, TheProxyOfTheDialogKeepsItsPasswordInABoxOfItsOwn)
{
    // Stored with its password: the address box shows none, the password box shows dots.
    home_.writeIni(QStringLiteral("Proxy"), QStringLiteral("http://ana:Cl%40ve@127.0.0.1:3128"));
    home_.writeIni(QStringLiteral("VelMin"), QStringLiteral("0"));
    auto w = open();
    ASSERT_EQ(w->state().cfg.Proxy, QStringLiteral("http://ana:Cl%40ve@127.0.0.1:3128"));
    whenDialogShows([](KV_DlgCfg& d) {
        screenshot(&d, QStringLiteral("tarvex-configuracion-proxy.png"));
        EXPECT_EQ(d.lblPrx->text(), QStringLiteral("Proxy"));
        EXPECT_EQ(d.lblPrxClv->text(), QStringLiteral("Clave del proxy"));
        EXPECT_EQ(d.txtPrx->text(), QStringLiteral("http://ana@127.0.0.1:3128"));
        EXPECT_EQ(d.txtPrxClv->text(), QStringLiteral("Cl@ve"));
        EXPECT_EQ(d.txtPrxClv->echoMode(), QLineEdit::Password);
        EXPECT_LE(d.lblPrxClv->sizeHint().width(), d.lblPrxClv->width()) << "the caption fits";
        EXPECT_LE(d.chkGrdLog->geometry().bottom(), d.height());
        // A password without a user, then an address without a port: said in a box, the dialog stays.
        d.txtPrx->setText(QStringLiteral("http://127.0.0.1:3128"));
        d.cmdAcp->click();
        EXPECT_TRUE(d.isVisible());
        d.txtPrx->setText(QStringLiteral("http://ana@proxy.empresa"));
        d.cmdAcp->click();
        EXPECT_TRUE(d.isVisible());
        d.txtPrx->setText(QStringLiteral(" http://ana@proxy.empresa:8080 "));
        d.txtPrxClv->setText(QStringLiteral("nueva:clave"));
        d.cmdAcp->click();
        EXPECT_FALSE(d.isVisible());
    });
    w->DlgCfg_Dsp();
    const QList<kvtest::DialogCall> boxes = dialogs_.callsOf(QStringLiteral("message"));
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Proxy no válido: hay clave pero falta el usuario"))) << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[1].text.startsWith(QStringLiteral("Proxy no válido: falta el puerto del proxy"))) << boxes[1].text.toStdString();
    EXPECT_EQ(w->state().cfg.Proxy, QStringLiteral("http://ana:nueva%3Aclave@proxy.empresa:8080"));
    EXPECT_EQ(w->state().cfg.VelMin, 0) << "a setting the dialog does not show is kept";
    // Stored apart and encrypted, never in the clear.
    EXPECT_EQ(home_.readIni(QStringLiteral("Proxy")), QStringLiteral("http://ana@proxy.empresa:8080"));
    EXPECT_EQ(home_.readIni(QStringLiteral("ClaveProxy")), kv::EncryptString(QStringLiteral("nueva:clave"), kv::builtInSuiteKey()));
    EXPECT_FALSE(kvtest::readFile(home_.ini()).contains("nueva"));
    EXPECT_FALSE(kvtest::readFile(home_.ini()).contains("Cl%40ve"));

    // "sistema" and empty are taken as they are.
    for (const QString& value : {QStringLiteral("sistema"), QString()}) {
        whenDialogShows([value](KV_DlgCfg& d) {
            d.txtPrx->setText(value);
            d.txtPrxClv->clear();
            d.cmdAcp->click();
        });
        w->DlgCfg_Dsp();
        EXPECT_EQ(home_.readIni(QStringLiteral("Proxy")), value);
        EXPECT_EQ(home_.readIni(QStringLiteral("ClaveProxy")), QString());
    }
}

TEST_F(WindowTest, ACancelledDialogAfterAFailedStartUpKeepsTheStoredSettings)
{
    home_.writeIni(QStringLiteral("AplFix"), QStringLiteral("talvez"));
    home_.writeIni(QStringLiteral("Srv"), QStringLiteral("ftp.example"));
    const QByteArray stored = kvtest::readFile(home_.ini());
    auto w = open();
    ASSERT_TRUE(w->startupFailed());
    whenDialogShows([](KV_DlgCfg& d) { d.reject(); });
    w->DlgCfg_Dsp();
    EXPECT_EQ(kvtest::readFile(home_.ini()), stored);
    whenDialogShows([](KV_DlgCfg& d) {
        d.opsHttp->click();
        d.txtSrv->setText(QStringLiteral("http.example"));
        d.cmdAcp->click();
    });
    w->DlgCfg_Dsp();
    EXPECT_EQ(home_.readIni(QStringLiteral("AplFix")), QStringLiteral("False"));
    EXPECT_EQ(home_.readIni(QStringLiteral("Srv")), QStringLiteral("http.example"));
}

// The settings file does not depend on the registry: after a start-up that could not read the
// installed version, what the user confirms in the dialog is still stored.
TEST_F(WindowTest, TheDialogStoresTheSettingsAfterAStartUpWithoutRegistry)
{
    QFile::remove(home_.registry());
    auto w = open();
    ASSERT_TRUE(w->startupFailed());
    dialogs_.calls.clear();
    whenDialogShows([](KV_DlgCfg& d) {
        d.txtSrv->setText(QStringLiteral("ftp.example"));
        d.cmdAcp->click();
    });
    w->DlgCfg_Dsp();
    EXPECT_TRUE(dialogs_.calls.isEmpty()) << dialogs_.calls.first().text.toStdString();
    EXPECT_EQ(home_.readIni(QStringLiteral("Srv")), QStringLiteral("ftp.example"));
}

TEST_F(WindowTest, SalirStopsTheFtpClientAndEnds)
{
    QStringList calls;
    auto w = open([&calls](qint16 tipCon, const TransportConfig&, TransportHost&) -> std::unique_ptr<Transport> {
        calls << QStringLiteral("create ") + QString::number(tipCon);
        return std::make_unique<RecordingTransport>(&calls);
    });
    ASSERT_NE(w->vxFtpClient(), nullptr) << "created first at start-up";
    w->cmdCancel->click();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("create 1"), QStringLiteral("cancel"), QStringLiteral("endSession")}));
    EXPECT_TRUE(w->ending());
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->exitStatus(), kv::ExitOk);
}

TEST_F(WindowTest, WhileATransferWaitsDescargarIsUnavailableAndSalirEndsTheRun)
{
    // Http, whose transport here never ends its transfer: the run waits on the list's download.
    home_.writeIni(QStringLiteral("TipCon"), QStringLiteral("2"));
    home_.writeIni(QStringLiteral("Srv"), QStringLiteral("127.0.0.1:9"));
    home_.writeIni(QStringLiteral("DirTbj"), home_.folder(QStringLiteral("tbj")));
    QStringList calls;
    auto w = open([&calls](qint16 tipCon, const TransportConfig&, TransportHost&) -> std::unique_ptr<Transport> {
        calls << QStringLiteral("create ") + QString::number(tipCon);
        return std::make_unique<RecordingTransport>(&calls);
    });
    clickTool(w->atbPro, w->toolDescargar);
    ASSERT_TRUE(w->run().running());
    EXPECT_FALSE(w->toolDescargar->isEnabled()) << "no second run while a transfer waits";
    const QStringList started = calls;
    EXPECT_EQ(started.filter(QStringLiteral("fetch ")), QStringList{QStringLiteral("fetch LSTCOMP.TXT")});
    const QStringList log = logBox(*w);

    // Asked for all the same (its shortcut, a script): refused, nothing starts.
    w->atbPro_ToolClick(QStringLiteral("ID_Descargar"));
    EXPECT_EQ(calls, started);
    EXPECT_EQ(logBox(*w), log);
    EXPECT_TRUE(w->run().running());

    // "Salir": the waiting transfer is stopped (the Http transport's and the FTP client's, which
    // lives as long as the window), the session ended, the window goes.
    w->cmdCancel->click();
    const QStringList after = calls.mid(started.size());
    EXPECT_EQ(after.count(QStringLiteral("cancel")), 2) << after.join(u' ').toStdString();
    EXPECT_EQ(after.count(QStringLiteral("endSession")), 1) << after.join(u' ').toStdString();
    EXPECT_FALSE(w->run().running());
    EXPECT_TRUE(w->ending());
    EXPECT_FALSE(w->isVisible());
}

TEST_F(WindowTest, RespaldarFixCopiesTheFixFolderIntoADatedFolderBesideIt)
{
    const QString fix = home_.folder(QStringLiteral("suite/Fix")) + QLatin1Char('/');
    kvtest::writeFile(fix + QStringLiteral("A.EXE"), "a");
    kvtest::writeFile(fix + QStringLiteral("B.DLL"), "b");
    kvtest::writeFile(fix + QStringLiteral("sub/C.TXT"), "c");
    home_.writeIni(QStringLiteral("GrdLog"), QStringLiteral("True"));
    home_.writeIni(QStringLiteral("DirFix"), home_.file(QStringLiteral("otra")));
    auto w = open();
    // The tool reads the setting afresh: what the window loaded at start-up does not count.
    home_.writeIni(QStringLiteral("DirFix"), fix);

    clickTool(w->atbPro, w->toolRespaldarFix);

    const QString D = home_.file(QStringLiteral("suite/Fix20261206/"));
    EXPECT_EQ(logBox(*w), (QStringList{QStringLiteral("Respaldando en ") + D + QStringLiteral("..."),
                                       QStringLiteral("Respaldo Listo")}));
    EXPECT_EQ(QDir(D).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{QStringLiteral("A.EXE"), QStringLiteral("B.DLL")}))
        << "files only";
    EXPECT_EQ(kvtest::readFile(D + QStringLiteral("A.EXE")), QByteArray("a"));
    EXPECT_TRUE(dialogs_.calls.isEmpty());

    // The same day again: the same folder, its files replaced; the next day: a folder of its own.
    kvtest::writeFile(fix + QStringLiteral("A.EXE"), "a2");
    clickTool(w->atbPro, w->toolRespaldarFix);
    EXPECT_EQ(kvtest::readFile(D + QStringLiteral("A.EXE")), QByteArray("a2"));
    clock_.set(QDateTime(QDate(2026, 12, 7), QTime(0, 0, 5)));
    clickTool(w->atbPro, w->toolRespaldarFix);
    EXPECT_EQ(tvtest::filesIn(home_.file(QStringLiteral("suite/Fix20261207"))),
              (QStringList{QStringLiteral("A.EXE"), QStringLiteral("B.DLL")}));

    // A fix folder that is gone: one entry of two lines, and no "Respaldo Listo".
    home_.writeIni(QStringLiteral("DirFix"), home_.file(QStringLiteral("suite/NoEsta/")));
    const int before = logBox(*w).size();
    clickTool(w->atbPro, w->toolRespaldarFix);
    EXPECT_EQ(logBox(*w).mid(before),
              (QStringList{QStringLiteral("Error Respaldando "),
                           QStringLiteral("No se encontró la ruta de acceso ") + home_.file(QStringLiteral("suite/NoEsta"))}));
    const QString day = QString::fromUtf8(kvtest::readFile(home_.file(QStringLiteral("20261207.log"))));
    EXPECT_TRUE(day.endsWith(tvtest::stamp(clock_.now()) + QStringLiteral(":Error Respaldando \r\nNo se encontró la ruta de acceso ") +
                             home_.file(QStringLiteral("suite/NoEsta")) + QStringLiteral("\r\n")))
        << day.toStdString();
    EXPECT_TRUE(dialogs_.calls.isEmpty());
}

TEST_F(WindowTest, AplicarKavrinStartsKavrinFromTheProgramFolderOrSaysItIsMissing)
{
    auto w = open();
    clickTool(w->atbPro, w->toolAplicarKavrin);
    ASSERT_EQ(dialogs_.calls.size(), 1);
    const kvtest::DialogCall box = dialogs_.calls.first();
    EXPECT_EQ(box.kind, QStringLiteral("message"));
    EXPECT_EQ(box.text, QStringLiteral("No encuentro el archivo Kavrin.exe"));
    EXPECT_EQ(box.title, QStringLiteral("Error"));
    EXPECT_EQ(box.style, 16);
    EXPECT_EQ(logBox(*w), QStringList());

    // Present: started with no arguments, in the program folder, and not waited for.
    const QString record = home_.file(QStringLiteral("kavrin.rec"));
    const QByteArray rec = QFile::encodeName(record);
    const QString kavrin = home_.file(QStringLiteral("Kavrin.exe"));
    kvtest::writeFile(kavrin, "#!/bin/sh\n{ echo \"args=$#\"; echo \"cwd=$(pwd)\"; } > '" + rec + ".part'\nmv '" + rec +
                            ".part' '" + rec + "'\n");
    ASSERT_EQ(::chmod(QFile::encodeName(kavrin).constData(), 0755), 0);
    dialogs_.calls.clear();
    clickTool(w->atbPro, w->toolAplicarKavrin);
    EXPECT_TRUE(dialogs_.calls.isEmpty());
    QDeadlineTimer deadline(60000);
    while (!QFileInfo::exists(record) && !deadline.hasExpired()) QThread::msleep(20);
    EXPECT_EQ(QString::fromUtf8(kvtest::readFile(record)),
              QStringLiteral("args=0\ncwd=") + QDir(home_.path()).canonicalPath() + QLatin1Char('\n'));
    EXPECT_EQ(logBox(*w), QStringList());
}
