// A backup run in the window, on real widgets (offscreen) against the TDS peer: the progress it
// shows (the step and its bar, "Base k de n", the time, the run's log lines), "Cancelar" and the
// close box during a run (the question, the server told, no purge and no final command, the
// window back), nothing of it in an unattended run, the errors of the client library and the
// server explained in the boxes, and the window and its question with a larger font and Qt's
// own buttons in Spanish.
//
// With QUILLON_SCREENSHOTS naming a folder, the tests also save pictures there (a running
// backup, the cancel question, the window with a larger font), to be looked at by a person.

#include "window_fixture.h"

#include "app_start.h"
#include "mMain.h"
#include "program.h"
#include "stop.h"
#include "test_util.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTabWidget>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <functional>

using namespace quillon;
using apptest::kPassword;
using apptest::kUser;

namespace {

class RunWindowTest : public apptest::WindowTest {
protected:
    void TearDown() override
    {
        kv::clearStop();
        apptest::WindowTest::TearDown();
    }

    static std::unique_ptr<kvtest::PeerProcess> peer(const QStringList& args)
    {
        return kvtest::PeerProcess::python(QStringLiteral("tds_peer.py"),
                                           QStringList{QStringLiteral("--login"), kUser + QLatin1Char(':') + kPassword} + args);
    }

    // A window connected to the peer, backing up into bak/ and copying into copias/ (no server
    // prefix), with the databases selected.
    std::unique_ptr<frmQuillon> openOn(const kvtest::PeerProcess& p, const QStringList& databases)
    {
        auto w = open(true);
        w->txtUsr->setText(kUser);
        w->txtPsw->setText(kPassword);
        typeServer(*w, QStringLiteral("127.0.0.1,") + QString::number(p.port()));
        w->cmdCnx_Click();
        EXPECT_TRUE(w->isConnected());
        QDir(home_.path()).mkpath(QStringLiteral("bak"));
        w->txtPthBak->setText(bak());
        w->txtCopA->setText(copias());
        w->chkPrfSvr->setChecked(false);
        for (const QString& name : databases) {
            const auto items = w->lbxDB->findItems(name, Qt::MatchExactly);
            EXPECT_FALSE(items.isEmpty()) << name.toStdString();
            if (!items.isEmpty()) items.first()->setSelected(true);
        }
        return w;
    }

    QString bak() const { return home_.path() + QStringLiteral("/bak/"); }
    QString copias() const { return home_.path() + QStringLiteral("/copias/"); }

    // A file in the backup folder last modified 30 days ago: a purge would take it.
    QString oldBackupFile() const
    {
        const QString path = bak() + QStringLiteral("Viejo20200101_0000");
        kvtest::writeFile(path, "viejo");
        kvtest::setModified(path, QDateTime::currentDateTime().addDays(-30));
        return path;
    }

    static QStringList filesIn(const QString& folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

    static bool waitFor(const std::function<bool()>& done, int ms = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
        }
        return true;
    }

    QStringList questions() const
    {
        QStringList out;
        for (const auto& c : dialogs_.callsOf(QStringLiteral("question"))) out << c.text;
        return out;
    }
};

// What the window showed at one moment of a run.
struct Seen {
    QString base, step, elapsed;
    int percent = 0;
    bool busyBar = false;
    bool settingsEnabled = true, menuEnabled = true, panelShown = false, logEnabled = false, cancelEnabled = false;
    int logLines = 0;
};

Seen look(const frmQuillon& w)
{
    Seen s;
    s.base = w.lblBase->text();
    s.step = w.lblPaso->text();
    s.elapsed = w.lblTmp->text();
    s.percent = w.prbPaso->value();
    s.busyBar = w.prbPaso->maximum() == 0;
    s.settingsEnabled = w.fraCfg->isEnabled();
    s.menuEnabled = w.menuBar()->isEnabled();
    s.panelShown = w.fraEje->isVisible();
    s.logEnabled = w.txtLog->isEnabled();
    s.cancelEnabled = w.cmdCan->isEnabled();
    s.logLines = w.txtLog->document()->blockCount();
    return s;
}

}  // namespace

// The bar and "Base k de n" move with the server's progress while the rest of the window takes
// no input; "Cancelar" asks, "No" leaves the run alone, "Sí" cancels the backup on the server:
// one line in the log, no purge, no final command, no box to answer, the window back. The next
// run goes as usual.
TEST_F(RunWindowTest, CancelAsksThenStopsTheBackupOnTheServerAndNothingFollows)
{
    auto slow = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"),
                      QStringLiteral("Compras"), QStringLiteral("--step-delay"), QStringLiteral("100")});
    auto w = openOn(*slow, {QStringLiteral("Ventas"), QStringLiteral("Compras")});
    const QString old = oldBackupFile();
    const QString marker = home_.path() + QStringLiteral("/comando-ejecutado");
    const QString command = home_.path() + QStringLiteral("/final.sh");
    kvtest::writeFile(command, "#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
    QFile::setPermissions(command, QFile::permissions(command) | QFile::ExeOwner);
    w->chkExePos->setChecked(true);
    w->txtCmd->setText(command);

    QList<Seen> seen;
    bool saidNo = false, saidYes = false;
    QElapsedTimer sinceYes;
    QTimer probe;
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, w.get(), [&] {
        const Seen s = look(*w);
        seen << s;
        if (s.base != QStringLiteral("Base 1 de 2: Ventas") || s.busyBar) return;
        if (!saidNo && s.percent >= 10) {
            saidNo = true;
            dialogs_.answers.enqueue(false);
            w->cmdCan->click();
        } else if (!saidYes && s.percent >= 20) {
            saidYes = true;
            screenshot(w.get(), QStringLiteral("quillon-backup-en-curso.png"));
            dialogs_.answers.enqueue(true);
            sinceYes.start();
            w->cmdCan->click();
        }
    });
    probe.start();
    const bool ok = w->cmdBak_Click();
    probe.stop();

    EXPECT_FALSE(ok);
    ASSERT_TRUE(saidYes) << "the run ended before it could be cancelled";
    EXPECT_LT(sinceYes.elapsed(), 8000) << "a cancel ends the run within seconds";
    EXPECT_TRUE(waitFor([&] { return slow->errors().contains(QStringLiteral("CANCELLED Ventas")); }))
        << "the server was told: " << slow->errors().toStdString() << "\n" << logMessages().join(u'\n').toStdString();
    EXPECT_EQ(questions(), (QStringList{QStringLiteral("¿Cancelar el backup en curso?"), QStringLiteral("¿Cancelar el backup en curso?")}));
    EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("message")).isEmpty()) << "nobody is asked to read a box after a cancel";

    const QStringList log = logMessages();
    EXPECT_EQ(log.count(QStringLiteral("Backup cancelado por el usuario")), 1) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.filter(QStringLiteral("usuario")).size(), 1) << "one line says the user cancelled";
    EXPECT_TRUE(log.filter(QStringLiteral("Borrando archivos")).isEmpty());
    EXPECT_TRUE(log.filter(QStringLiteral("Ejecutando")).isEmpty());
    EXPECT_TRUE(log.filter(QStringLiteral("Listo (")).isEmpty());
    EXPECT_TRUE(log.filter(QStringLiteral("Compras")).isEmpty()) << "nothing after the cancelled database";
    EXPECT_TRUE(QFileInfo::exists(old)) << "no purge after a cancel";
    QThread::msleep(300);
    EXPECT_FALSE(QFileInfo::exists(marker)) << "no final command after a cancel";
    EXPECT_TRUE(filesIn(copias()).isEmpty());

    // What the window showed during the run: the rest of it disabled, the panel at work.
    ASSERT_FALSE(seen.isEmpty());
    QList<int> ventas;
    for (const Seen& s : seen) {
        EXPECT_FALSE(s.settingsEnabled);
        EXPECT_FALSE(s.menuEnabled);
        EXPECT_TRUE(s.panelShown);
        EXPECT_TRUE(s.logEnabled) << "the log view scrolls during the run";
        if (s.base == QStringLiteral("Base 1 de 2: Ventas") && !s.busyBar && s.step == QStringLiteral("Backup en el servidor"))
            ventas << s.percent;
    }
    ASSERT_FALSE(ventas.isEmpty());
    EXPECT_TRUE(std::is_sorted(ventas.begin(), ventas.end())) << "the bar only moves forward";
    EXPECT_GE(ventas.last(), 20);
    EXPECT_LT(ventas.last(), 100);
    EXPECT_GT(seen.last().logLines, seen.first().logLines) << "the run's lines appear as they are written";
    EXPECT_TRUE(w->txtLog->toPlainText().contains(QRegularExpression(QStringLiteral("\\d\\d:\\d\\d:\\d\\d Backup Ventas: 10%"))))
        << w->txtLog->toPlainText().toStdString();
    EXPECT_TRUE(w->txtLog->toPlainText().contains(QStringLiteral("Backup cancelado por el usuario")));

    // Afterwards: the window back, the panel with the run's end, nothing left requested.
    EXPECT_TRUE(w->fraCfg->isEnabled());
    EXPECT_TRUE(w->menuBar()->isEnabled());
    EXPECT_TRUE(w->cmdBak->isEnabled());
    EXPECT_FALSE(w->cmdCan->isEnabled());
    EXPECT_EQ(w->lblPaso->text(), QStringLiteral("Cancelado"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Tiempo: 00:00:0\\d$")).match(w->lblTmp->text()).hasMatch())
        << w->lblTmp->text().toStdString();
    EXPECT_FALSE(kv::stopRequested());
    screenshot(w.get(), QStringLiteral("quillon-backup-cancelado.png"));

    // The next run goes as usual.
    w->lbxDB->findItems(QStringLiteral("Ventas"), Qt::MatchExactly).first()->setSelected(false);
    w->chkExePos->setChecked(false);
    EXPECT_TRUE(w->cmdBak_Click());
    EXPECT_EQ(filesIn(copias()), QStringList{QStringLiteral("Compras.zip")});
    EXPECT_EQ(w->lblPaso->text(), QStringLiteral("Terminado"));
    EXPECT_EQ(w->lblBase->text(), QStringLiteral("Base 1 de 1: Compras"));
    EXPECT_FALSE(w->txtLog->toPlainText().contains(QStringLiteral("Ventas"))) << "the view holds the last run's lines";
}

// The bar follows the bytes of the compression and of the copy, and the step under way is named.
TEST_F(RunWindowTest, TheBarFollowsTheBackupTheCompressionAndTheCopy)
{
    auto big = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--backup-size"),
                     QString::number(48 << 20)});
    auto w = openOn(*big, {QStringLiteral("Ventas")});
    QMap<QString, QList<int>> percents;  // step -> the bar's values, in order
    QObject::connect(w->prbPaso, &QProgressBar::valueChanged, w.get(),
                     [&](int value) { percents[w->lblPaso->text()] << value; });
    EXPECT_TRUE(w->cmdBak_Click());
    EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("message")).isEmpty());

    for (const QString& step : {QStringLiteral("Backup en el servidor"), QStringLiteral("Compresión"), QStringLiteral("Copia")}) {
        SCOPED_TRACE(step.toStdString());
        const QList<int> values = percents.value(step);
        ASSERT_FALSE(values.isEmpty());
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        EXPECT_EQ(values.last(), 100);
    }
    // The server's steps of 2 %, the compression in many steps of its own.
    EXPECT_TRUE(percents.value(QStringLiteral("Backup en el servidor")).contains(50));
    int between = 0;
    for (int v : percents.value(QStringLiteral("Compresión"))) between += v > 0 && v < 100 ? 1 : 0;
    EXPECT_GE(between, 5);
    EXPECT_EQ(w->lblBase->text(), QStringLiteral("Base 1 de 1: Ventas"));
    EXPECT_EQ(w->lblPaso->text(), QStringLiteral("Terminado"));
}

// "Cancelar" during the compression or the copy stops it and leaves no partial file: no archive
// half-written in the backup folder, nothing at the destination.
TEST_F(RunWindowTest, CancelDuringTheCompressionOrTheCopyLeavesNoPartialFile)
{
    struct Case {
        const char* what;
        bool zip;
        QString step;
    } cases[] = {
        {"compression", true, QStringLiteral("Compresión")},
        // The backup copied as it is: large enough for the copy to report before its end.
        {"copy", false, QStringLiteral("Copia")},
    };
    int cancelled = 0;  // the runs cancelled so far, each with its line in the log
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs_.calls.clear();
        ++cancelled;
        auto big = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--backup-size"),
                         QString::number(96 << 20)});
        auto w = openOn(*big, {QStringLiteral("Ventas")});
        w->chkZip->setChecked(c.zip);
        bool asked = false;
        QObject::connect(w->prbPaso, &QProgressBar::valueChanged, w.get(), [&](int value) {
            if (asked || w->lblPaso->text() != c.step || value < 5 || value >= 100) return;
            asked = true;
            dialogs_.answers.enqueue(true);
            w->cmdCan->click();
        });
        EXPECT_FALSE(w->cmdBak_Click());
        ASSERT_TRUE(asked) << logMessages().join(u'\n').toStdString();
        const QStringList left = filesIn(bak());
        EXPECT_TRUE(left.filter(QStringLiteral(".part")).isEmpty()) << left.join(u' ').toStdString();
        EXPECT_TRUE(left.filter(QStringLiteral(".zip")).isEmpty()) << left.join(u' ').toStdString();
        EXPECT_TRUE(filesIn(copias()).isEmpty()) << filesIn(copias()).join(u' ').toStdString();
        EXPECT_EQ(logMessages().count(QStringLiteral("Backup cancelado por el usuario")), cancelled)
            << logMessages().join(u'\n').toStdString();
        EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("message")).isEmpty());
        EXPECT_TRUE(w->fraCfg->isEnabled());
        EXPECT_EQ(w->lblPaso->text(), QStringLiteral("Cancelado"));
        EXPECT_FALSE(kv::stopRequested());
        w->close();
        for (const QString& f : filesIn(bak())) QFile::remove(bak() + f);
    }
}

// "Cancelar" during the restore drill cancels the restore on the server too; the scratch
// database is still dropped, and nothing follows.
TEST_F(RunWindowTest, CancelDuringTheRestoreDrillCancelsItOnTheServer)
{
    // The restore reports every 10 %, a tenth of a second apart: a second to cancel it in.
    auto slow = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--step-delay"), QStringLiteral("100")});
    auto w = openOn(*slow, {QStringLiteral("Ventas")});
    w->cboVerif->setCurrentIndex(2);
    const QString old = oldBackupFile();
    bool asked = false;
    QTimer probe;
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, w.get(), [&] {
        if (asked || w->lblPaso->text() != QStringLiteral("Restauración de prueba en el servidor")) return;
        asked = true;
        dialogs_.answers.enqueue(true);
        w->cmdCan->click();
    });
    probe.start();
    EXPECT_FALSE(w->cmdBak_Click());
    probe.stop();
    ASSERT_TRUE(asked) << logMessages().join(u'\n').toStdString();
    EXPECT_TRUE(waitFor([&] { return slow->errors().contains(QStringLiteral("CANCELLED QuillonPrueba_")); }))
        << "the server was told: " << slow->errors().toStdString();
    const QStringList databases = w->sqlServer().Databases();
    EXPECT_TRUE(databases.filter(QStringLiteral("QuillonPrueba_")).isEmpty()) << databases.join(u' ').toStdString();
    EXPECT_EQ(logMessages().count(QStringLiteral("Backup cancelado por el usuario")), 1);
    EXPECT_TRUE(logMessages().filter(QStringLiteral("Borrando archivos")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(old));
    EXPECT_TRUE(filesIn(copias()).isEmpty());
    EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("message")).isEmpty());
    EXPECT_TRUE(w->fraCfg->isEnabled());
}

// Closing the window during a run asks the same question: "No" keeps both; "Sí" cancels the run
// and the window closes once it has stopped.
TEST_F(RunWindowTest, ClosingTheWindowDuringARunAsksTheSameQuestion)
{
    auto slow = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--step-delay"), QStringLiteral("100")});
    auto w = openOn(*slow, {QStringLiteral("Ventas")});
    bool saidNo = false, saidYes = false, openAfterNo = false;
    QTimer probe;
    probe.setInterval(20);
    QObject::connect(&probe, &QTimer::timeout, w.get(), [&] {
        const int value = w->prbPaso->maximum() ? w->prbPaso->value() : 0;
        if (!saidNo && value >= 10) {
            saidNo = true;
            dialogs_.answers.enqueue(false);
            w->close();
            openAfterNo = w->isVisible() && w->runInProgress();
        } else if (saidNo && !saidYes && value >= 20) {
            saidYes = true;
            dialogs_.answers.enqueue(true);
            w->close();
        }
    });
    probe.start();
    EXPECT_FALSE(w->cmdBak_Click());
    probe.stop();
    ASSERT_TRUE(saidYes);
    EXPECT_TRUE(openAfterNo) << "\"No\" leaves the run and the window";
    EXPECT_EQ(questions().size(), 2);
    EXPECT_TRUE(questions().filter(QStringLiteral("¿Cancelar el backup en curso?")).size() == 2);
    EXPECT_TRUE(waitFor([&] { return w->isUnloaded(); })) << "the window closes once the run has stopped";
    const QStringList log = logMessages();
    EXPECT_EQ(log.count(QStringLiteral("Backup cancelado por el usuario")), 1);
    EXPECT_EQ(log.last(), QStringLiteral("--Fin Quillon--"));
    EXPECT_TRUE(waitFor([&] { return slow->errors().contains(QStringLiteral("CANCELLED Ventas")); }));
}

// An unattended run shows nothing of its progress and keeps no lines for a view.
TEST_F(RunWindowTest, AnUnattendedRunShowsNoProgress)
{
    auto w = openOn(*peer_, {QStringLiteral("Ventas")});
    program().batch = true;
    EXPECT_TRUE(w->cmdBak_Click());
    EXPECT_FALSE(w->fraEje->isVisible());
    EXPECT_TRUE(w->txtLog->document()->isEmpty());
    EXPECT_EQ(w->lblBase->text(), QString());
    EXPECT_EQ(w->prbPaso->value(), 0);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("Backup Ventas completo")));
}

// The boxes explain the errors of the client library and of the server in Spanish, with the
// number and the original text after them.
TEST_F(RunWindowTest, TheBoxesExplainTheServersErrors)
{
    auto w = open(true);
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString nobody = QStringLiteral("127.0.0.1,") + QString::number(closed.serverPort());
    closed.close();
    w->txtUsr->setText(kUser);
    w->txtPsw->setText(kPassword);
    typeServer(*w, nobody);
    w->cmdCnx_Click();
    auto messages = dialogs_.callsOf(QStringLiteral("message"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].text.startsWith(QStringLiteral("No se pudo conectar con el servidor SQL Server ") + nobody + u'.'))
        << messages[0].text.toStdString();
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("(20009: Unable to connect: Adaptive Server is unavailable or does not exist")))
        << messages[0].text.toStdString();
    EXPECT_EQ(messages[0].style, kv::MsgCritical);

    // A disk that fills while the server writes the backup.
    auto full = peer({QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--fail-write"), QStringLiteral("Ventas")});
    dialogs_.calls.clear();
    typeServer(*w, QStringLiteral("127.0.0.1,") + QString::number(full->port()));
    w->cmdCnx_Click();
    ASSERT_TRUE(w->isConnected());
    QDir(home_.path()).mkpath(QStringLiteral("bak"));
    w->txtPthBak->setText(bak());
    w->lbxDB->findItems(QStringLiteral("Ventas"), Qt::MatchExactly).first()->setSelected(true);
    EXPECT_FALSE(w->cmdBak_Click());
    messages = dialogs_.callsOf(QStringLiteral("message"));
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_TRUE(messages[0].text.startsWith(QStringLiteral("El servidor SQL Server no pudo escribir el archivo de backup ") + bak() +
                                            QStringLiteral("Ventas")))
        << messages[0].text.toStdString();
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("El disco de la carpeta de backup está lleno")));
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("la cuenta del servicio de SQL Server")));
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("(3202: Write on \""))) << messages[0].text.toStdString();
}

// Qt's own buttons speak Spanish; the window, its run panel and the cancel question keep every
// text whole at the program's sizes and with a font half as large again.
TEST_F(RunWindowTest, TheWindowAndTheQuestionFitWithALargerFontAndSpanishButtons)
{
    ASSERT_TRUE(kv::installToolkitTranslations()) << "qt6-translations-l10n is not installed";
    {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Quillon"), QStringLiteral("¿Cancelar el backup en curso?"),
                        QMessageBox::Yes | QMessageBox::No);
        // The texts, without the access key's "&".
        auto shown = [](QAbstractButton* b) { return b->text().remove(u'&'); };
        EXPECT_EQ(shown(box.button(QMessageBox::Yes)), QStringLiteral("Sí"));
        EXPECT_EQ(shown(box.button(QMessageBox::No)), QStringLiteral("No"));
        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        EXPECT_EQ(shown(buttons.button(QDialogButtonBox::Ok)), QStringLiteral("Aceptar"));
        EXPECT_EQ(shown(buttons.button(QDialogButtonBox::Cancel)), QStringLiteral("Cancelar"));
    }

    const QFont normal = QApplication::font();
    for (const double scale : {1.0, 1.5}) {
        SCOPED_TRACE(scale);
        QFont f = normal;
        f.setPointSizeF(normal.pointSizeF() * scale);
        QApplication::setFont(f);
        auto w = open(true);
        w->setRunning(true);
        w->showRunStart(3);
        w->showRunDatabase(2, QStringLiteral("Ventas Año 2026"));
        w->showRunStep(QStringLiteral("Compresión con WinRAR"));
        w->progress(QString(), 45);
        w->sb_Set(QStringLiteral("Backup Ventas Año 2026: 45%"));
        QCoreApplication::processEvents();
        // The whole window on the screen, the panel included: a page that does not fit scrolls.
        const QRect screen = w->screen()->availableGeometry();
        EXPECT_LE(w->width(), screen.width());
        EXPECT_LE(w->height(), screen.height());
        EXPECT_GE(w->width(), 560);
        for (int tab = 0; tab < w->tabPro->count(); ++tab) {
            w->tabPro->setCurrentIndex(tab);
            QCoreApplication::processEvents();
            for (QWidget* c : w->findChildren<QWidget*>()) {
                if (!c->isVisible() || c == w->txtDs) continue;
                if (!qobject_cast<QLabel*>(c) && !qobject_cast<QAbstractButton*>(c) && !qobject_cast<QLineEdit*>(c) &&
                    !qobject_cast<QComboBox*>(c) && !qobject_cast<QProgressBar*>(c) && !qobject_cast<QGroupBox*>(c))
                    continue;
                if (c == w->sbPanel) continue;  // the status text is cut on purpose; its tooltip has it whole
                // The editor inside a combo or spin box is sized by its box.
                if (qobject_cast<QComboBox*>(c->parentWidget()) || qobject_cast<QAbstractSpinBox*>(c->parentWidget())) continue;
                const QSize need = c->minimumSizeHint();
                const std::string what = std::string(c->metaObject()->className()) + " " + c->objectName().toStdString() +
                                         " of " + (c->parentWidget() ? c->parentWidget()->objectName().toStdString() : "");
                EXPECT_GE(c->width(), need.width()) << what << " on tab " << tab;
                EXPECT_GE(c->height(), need.height()) << what << " on tab " << tab;
            }
        }
        // The days box covers the blank gap of its caption and nothing of "días".
        w->tabPro->setCurrentIndex(2);
        QCoreApplication::processEvents();
        const QFontMetrics fm(w->chkBrrZipFch->font());
        const int gapEnd = w->txtDs->x() - fm.horizontalAdvance(QStringLiteral("Borrar .zip con mas de ")) +
                           fm.horizontalAdvance(QStringLiteral("Borrar .zip con mas de            "));
        EXPECT_LE(w->txtDs->geometry().right(), gapEnd);
        EXPECT_GE(w->txtDs->height(), fm.height());
        screenshot(w.get(), scale == 1.0 ? QStringLiteral("quillon-ventana.png") : QStringLiteral("quillon-ventana-letra-grande.png"));

        QMessageBox box(QMessageBox::Question, QStringLiteral("Quillon"), QStringLiteral("¿Cancelar el backup en curso?"),
                        QMessageBox::Yes | QMessageBox::No, w.get());
        box.setDefaultButton(QMessageBox::No);
        box.show();
        QCoreApplication::processEvents();
        for (QAbstractButton* b : box.buttons()) EXPECT_GE(b->width(), b->minimumSizeHint().width()) << b->text().toStdString();
        screenshot(&box, scale == 1.0 ? QStringLiteral("quillon-pregunta-cancelar.png")
                                      : QStringLiteral("quillon-pregunta-cancelar-letra-grande.png"));
        box.hide();
        w->setRunning(false);
        w->close();
    }
    QApplication::setFont(normal);
}
