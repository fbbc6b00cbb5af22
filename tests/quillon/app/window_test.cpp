// The main window on real widgets (offscreen): defaults, enabling rules, copy/move, settings
// saved and loaded through a real INI file, the login from the registry file, connecting to the
// TDS peer, the database selection, the pickers and the close sequence.

#include "window_fixture.h"

#include "kv_eptbf.h"
#include "files/mArchFunc.h"
#include "ini.h"
#include "mMain.h"
#include "program.h"
#include "test_util.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMenuBar>
#include <QStorageInfo>
#include <QTcpServer>
#include <QComboBox>
#include <QDir>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTabWidget>
#include <QToolButton>

#include <functional>

#include <sys/stat.h>

using namespace quillon;
using apptest::WindowTest;
using apptest::kUser;
using apptest::kPassword;

namespace {

// Returns the names in list order, which is the server's order, not the order in which they were
// selected.
QStringList selectedNames(const frmQuillon& w)
{
    QStringList out;
    for (int i = 0; i < w.lbxDB->count(); ++i)
        if (w.lbxDB->item(i)->isSelected()) out << w.lbxDB->item(i)->text();
    return out;
}

// Matches exactly and case-sensitively. An absent name fails the test and returns early; passing
// on=false deselects the item.
void selectDatabase(frmQuillon& w, const QString& name, bool on = true)
{
    const auto items = w.lbxDB->findItems(name, Qt::MatchExactly);
    ASSERT_FALSE(items.isEmpty()) << name.toStdString();
    items.first()->setSelected(on);
}

}  // namespace

TEST_F(WindowTest, FreshStartWithoutIniShowsTheDefaults)
{
    // true sets NoEsReg, so the login comes from the INI and not from the registry file.
    auto w = open(true);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Quillon"));
    EXPECT_EQ(w->cboSvr->currentText(), QString());
    EXPECT_EQ(w->txtUsr->text(), QString());
    EXPECT_EQ(w->txtPsw->text(), QString());
    EXPECT_TRUE(selectedNames(*w).isEmpty());
    // The backup folder is the program's own in the temporary folder, not the shared one.
    EXPECT_EQ(w->txtPthBak->text(), Bak_PthDef());
    EXPECT_TRUE(w->txtPthBak->text().startsWith(Tmp_Pth()));
    EXPECT_NE(w->txtPthBak->text(), Tmp_Pth());
    EXPECT_TRUE(w->chkZip->isChecked());
    EXPECT_TRUE(w->chkElm->isChecked());
    EXPECT_TRUE(w->chkBrrZipFch->isChecked());
    EXPECT_TRUE(w->chkPrfSvr->isChecked());
    EXPECT_EQ(w->txtDs->text(), QStringLiteral("5"));
    EXPECT_TRUE(w->chkCopA->isChecked());
    EXPECT_FALSE(w->chkMovA->isChecked());
    // The copy destination defaults to the program folder, with a closing separator.
    EXPECT_EQ(w->txtCopA->text(), home_.path() + QLatin1Char('/'));
    EXPECT_EQ(w->txtNomArchCopA->text(), QStringLiteral("CopiaDB"));
    EXPECT_FALSE(w->chkExePos->isChecked());
    EXPECT_EQ(w->txtCmd->text(), QString());
    EXPECT_FALSE(w->chkUsaRAR->isChecked());
    EXPECT_EQ(w->txtWinRARPth->text(), QString());
    EXPECT_EQ(w->txtWinRARPmt->text(), QStringLiteral("a -vn700M"));
    EXPECT_EQ(w->txtWinRARPrb->text(), QStringLiteral("t"));
    EXPECT_TRUE(w->chkChecksum->isChecked());
    EXPECT_EQ(w->cboVerif->currentIndex(), 1) << "the server reads every backup back unless told otherwise";
    EXPECT_EQ(w->cboVerif->currentText(), QStringLiteral("Leer el backup en el servidor (RESTORE VERIFYONLY)"));
    EXPECT_EQ(w->spnConservar->value(), 1);
    EXPECT_FALSE(w->chkCopHist->isChecked()) << "one copy a database, replaced each night, unless asked";
    EXPECT_TRUE(w->chkCopHist->isEnabled());
    // The options tab is shown only for the screenshot and then put back, so the enabling checks
    // below run on the first tab.
    w->tabPro->setCurrentIndex(2);
    screenshot(w.get(), QStringLiteral("quillon-opciones.png"));
    w->tabPro->setCurrentIndex(0);

    // Enabling rules before any connection.
    EXPECT_TRUE(w->txtUsr->isEnabled());
    EXPECT_TRUE(w->txtPsw->isEnabled());
    // With no server, user or password, the connect button and its menu entry stay disabled.
    EXPECT_FALSE(w->cmdCnx->isEnabled());
    EXPECT_FALSE(w->mnuArchivoConectar->isEnabled());
    // Tab 1 holds the database list; it is enabled only once a connection exists.
    EXPECT_FALSE(w->tabPro->isTabEnabled(1));
    EXPECT_FALSE(w->lbxDB->isEnabled());
    EXPECT_FALSE(w->cmdBak->isEnabled());
    EXPECT_FALSE(w->mnuArchivoBackUp->isEnabled());
    EXPECT_TRUE(w->txtCopA->isEnabled());
    EXPECT_FALSE(w->txtCmd->isEnabled());
    EXPECT_FALSE(w->txtWinRARPth->isEnabled());
    EXPECT_FALSE(w->txtWinRARPrb->isEnabled());
    EXPECT_TRUE(w->txtArchBak->isReadOnly());

    // Every status text is a time-stamped log line; an empty one only clears the status bar.
    const QStringList log = logMessages();
    // Only the first four lines are fixed; the load may add more after the server search.
    EXPECT_EQ(log.mid(0, 4), (QStringList{QStringLiteral("Cargando configuraciones..."),
                                          QStringLiteral("Cargando preferencias..."),
                                          QStringLiteral("Cargando Bases de datos..."),
                                          QStringLiteral("Buscando servidores disponibles...")}));
    EXPECT_FALSE(log.contains(QString()));
    EXPECT_EQ(w->sbPanel->text(), QString());
}

TEST_F(WindowTest, ConnectButtonFollowsServerAndLogin)
{
    auto w = open(true);
    w->txtUsr->setText(kUser);
    w->txtPsw->setText(kPassword);
    // Typing alone does not count: the server is taken when the focus leaves the box.
    w->cboSvr->setEditText(server());
    EXPECT_FALSE(w->cmdCnx->isEnabled());
    typeServer(*w, server());
    // vcpSvr holds the server taken at focus-out, and the button follows it rather than the box's
    // text.
    EXPECT_EQ(w->vcpSvr, server());
    EXPECT_TRUE(w->cmdCnx->isEnabled());
    EXPECT_TRUE(w->mnuArchivoConectar->isEnabled());
    // Blanks only count as empty.
    w->txtPsw->setText(QStringLiteral("   "));
    EXPECT_FALSE(w->cmdCnx->isEnabled());
    w->txtPsw->setText(kPassword);
    // With the password valid again, a server made of blanks still leaves the button disabled.
    typeServer(*w, QStringLiteral("  "));
    EXPECT_FALSE(w->cmdCnx->isEnabled());
}

TEST_F(WindowTest, CopyAndMoveExcludeEachOther)
{
    auto w = open(true);
    ASSERT_TRUE(w->chkCopA->isChecked());
    w->chkMovA->setChecked(true);
    EXPECT_FALSE(w->chkCopA->isChecked());
    EXPECT_TRUE(w->chkMovA->isChecked());
    EXPECT_FALSE(w->txtCopA->isEnabled());  // the destination box follows "Copiar a" only
    // job() is what a run would use, so the check boxes must already be reflected in it.
    EXPECT_TRUE(w->job().mov);
    EXPECT_FALSE(w->job().cop);

    w->chkCopA->setChecked(true);
    EXPECT_TRUE(w->chkCopA->isChecked());
    EXPECT_FALSE(w->chkMovA->isChecked());
    EXPECT_TRUE(w->txtCopA->isEnabled());

    // Clearing one box leaves the other as it is.
    w->chkCopA->setChecked(false);
    EXPECT_FALSE(w->chkMovA->isChecked());

    // Loading a configuration that stores both: the move wins.
    writeIni(QStringLiteral("Ambas"), QStringLiteral("Cop"), QStringLiteral("1"));
    writeIni(QStringLiteral("Ambas"), QStringLiteral("Mov"), QStringLiteral("1"));
    // The configuration is chosen by the combo box's text, even though "Ambas" is not an entry of
    // its list.
    w->cbsCfg->setEditText(QStringLiteral("Ambas"));
    w->cmdCrg_Click();
    EXPECT_FALSE(w->chkCopA->isChecked());
    EXPECT_TRUE(w->chkMovA->isChecked());
    EXPECT_TRUE(w->job().mov);
    EXPECT_FALSE(w->job().cop);
}

TEST_F(WindowTest, WinRarBoxesFollowTheirCheckBox)
{
    auto w = open(true);
    w->chkUsaRAR->setChecked(true);
    w->txtWinRARPth->setText(QStringLiteral("/usr/bin/rar"));
    EXPECT_TRUE(w->txtWinRARPth->isEnabled());
    EXPECT_TRUE(w->txtWinRARPmt->isEnabled());
    // cmdAbr[3] follows the same check box as the two boxes.
    EXPECT_TRUE(w->cmdAbr[3]->isEnabled());
    w->chkUsaRAR->setChecked(false);
    EXPECT_FALSE(w->txtWinRARPth->isEnabled());
    EXPECT_FALSE(w->txtWinRARPmt->isEnabled());
    EXPECT_FALSE(w->cmdAbr[3]->isEnabled());
    EXPECT_EQ(w->txtWinRARPth->text(), QStringLiteral("/usr/bin/rar"));  // texts stay
    // txtCmd follows chkExePos in the same way.
    w->chkExePos->setChecked(true);
    EXPECT_TRUE(w->txtCmd->isEnabled());
    w->txtCmd->setText(QStringLiteral("/opt/avisar.sh"));
    // The tooltip follows the text as it is set, so a long command can be read whole.
    EXPECT_EQ(w->txtCmd->toolTip(), QStringLiteral("/opt/avisar.sh"));
}

TEST_F(WindowTest, ConnectListsTheServersDatabasesAndSelectsTheSavedOnes)
{
    // The saved selection: a name the server has, one it no longer has, and one that differs in case.
    writeIni(QStringLiteral("Cfg"), QStringLiteral("DBs"), QStringLiteral("Ventas, Borrada, compras, Años 2024"));
    auto w = open(true);
    connectTyped(*w);
    const QStringList names = [&] {
        QStringList out;
        for (int i = 0; i < w->lbxDB->count(); ++i) out << w->lbxDB->item(i)->text();
        return out;
    }();
    // Every database of the server, system ones first, in the server's order.
    EXPECT_EQ(names.mid(0, 4), (QStringList{QStringLiteral("master"), QStringLiteral("tempdb"),
                                            QStringLiteral("model"), QStringLiteral("msdb")}));
    // The name holding "]" and "'" is listed as the server gives it, without quoting.
    EXPECT_TRUE(names.contains(QStringLiteral("a]b'c")));
    // Only exact matches are selected. "compras" does not select "Compras", and "Borrada", which
    // the server lacks, is skipped. The stored value is split at ", ".
    EXPECT_EQ(selectedNames(*w), (QStringList{QStringLiteral("Ventas"), QStringLiteral("Años 2024")}));
    EXPECT_TRUE(w->tabPro->isTabEnabled(1));
    EXPECT_TRUE(w->lbxDB->isEnabled());
    EXPECT_TRUE(w->cmdBak->isEnabled());

    w->lbxDB->clearSelection();
    EXPECT_FALSE(w->cmdBak->isEnabled());  // connected, but nothing selected
    selectDatabase(*w, QStringLiteral("Compras"));
    EXPECT_TRUE(w->cmdBak->isEnabled());

    const QStringList log = logMessages();
    // The connection's log lines start after "Conectando con " plus the server name.
    const qsizetype at = log.indexOf(QStringLiteral("Conectando con ") + server());
    ASSERT_GE(at, 0);
    // mid asks for three lines but yields as many as exist, so comparing with two lines also
    // proves that nothing follows "Listo".
    EXPECT_EQ(log.mid(at + 1, 3),
              (QStringList{QStringLiteral("Cargando Bases de datos..."), QStringLiteral("Listo")}));
}

TEST_F(WindowTest, ADatabaseListWithoutTheBlankAfterTheCommaSelectsNothing)
{
    // With no blank after the comma, the whole value is one name, "Ventas,Compras", and no
    // database has that name.
    writeIni(QStringLiteral("Cfg"), QStringLiteral("DBs"), QStringLiteral("Ventas,Compras"));
    auto w = open(true);
    connectTyped(*w);
    EXPECT_TRUE(selectedNames(*w).isEmpty());
    // dbsList keeps the stored text as a single element.
    EXPECT_EQ(w->dbsList(), QStringList{QStringLiteral("Ventas,Compras")});
}

TEST_F(WindowTest, FailedConnectionReportsTheServersMessage)
{
    auto w = open(true);
    w->txtUsr->setText(QStringLiteral("intruso"));
    w->txtPsw->setText(QStringLiteral("mala"));
    typeServer(*w, server());
    // Clicking the real button, instead of calling cmdCnx_Click, also covers the button's
    // connection to its slot.
    w->cmdCnx->click();
    EXPECT_FALSE(w->isConnected());
    const auto messages = dialogs_.callsOf(QStringLiteral("message"));
    ASSERT_EQ(messages.size(), 1);
    // Explained for the administrator; the server's own text and number follow.
    EXPECT_EQ(messages[0].text, QStringLiteral("El servidor SQL Server ") + server() +
                                    QStringLiteral(" rechazó el inicio de sesión. Compruebe el usuario y la contraseña, y que el "
                                                   "servidor admita la autenticación de SQL Server (modo de autenticación \"SQL "
                                                   "Server y Windows\") (18456: Login failed for user 'intruso'.)"));
    // Connection failures use style 16 throughout these tests.
    EXPECT_EQ(messages[0].style, 16);
    // The rejected password must not appear anywhere in the message.
    EXPECT_FALSE(messages[0].text.contains(QStringLiteral("mala")));
    EXPECT_FALSE(w->tabPro->isTabEnabled(1));
    EXPECT_FALSE(w->cmdBak->isEnabled());
}

TEST_F(WindowTest, RegistryLoginConnectsAtStartAndStaysMasked)
{
    // open(false) reads this file. The login is encrypted with the suite key, not with the program
    // key that the INI uses.
    writeRegistryLogin(kUser, kPassword);
    writeIni(QStringLiteral("Cfg"), QStringLiteral("Svr"), server());
    writeIni(QStringLiteral("Cfg"), QStringLiteral("DBs"), QStringLiteral("Compras"));
    // A login saved in the working configuration is not used in this mode.
    writeIni(QStringLiteral("Cfg"), QStringLiteral("Usr"), QStringLiteral("otro"));

    auto w = open(false);
    // The INI's "otro" is ignored; the login is the one from the registry file.
    EXPECT_EQ(w->loginUser(), kUser);
    EXPECT_EQ(w->loginPassword(), kPassword);
    // In this mode even the user name is masked, and both boxes are locked.
    EXPECT_EQ(w->txtUsr->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(w->txtUsr->isEnabled());
    EXPECT_FALSE(w->txtPsw->isEnabled());
    EXPECT_TRUE(w->isConnected());
    // The saved selection is applied on the automatic connection during the load.
    EXPECT_EQ(selectedNames(*w), QStringList{QStringLiteral("Compras")});
    EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("message")).isEmpty());
}

TEST_F(WindowTest, MissingRegistryValuesGiveAnEmptyLoginAndNoMessage)
{
    // The suite's key is there, its two values are not.
    kvtest::writeFile(home_.path() + QStringLiteral("/registry.reg"),
                      "Windows Registry Editor Version 5.00\r\n\r\n"
                      "[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]\r\n\"Otro\"=\"x\"\r\n");
    writeIni(QStringLiteral("Cfg"), QStringLiteral("Svr"), server());
    auto w = open(false);
    EXPECT_EQ(w->loginUser(), QString());
    EXPECT_EQ(w->loginPassword(), QString());
    // The empty login keeps the button disabled, yet the load still tries the saved server.
    EXPECT_FALSE(w->cmdCnx->isEnabled());
    // The load itself says nothing; the only message is the server refusing the automatic
    // connection with the empty login.
    EXPECT_FALSE(w->isConnected());
    const auto messages = dialogs_.callsOf(QStringLiteral("message"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].style, 16);
    // Only the shape of the ending is checked, " (number)" or " (number: text)", because the
    // peer's wording for an empty login is not fixed here.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(" \\(\\d+(: .*)?\\)$")).match(messages[0].text).hasMatch())
        << messages[0].text.toStdString();
    // The file was read and only its values were absent, so neither the box nor the log mentions
    // the registry.
    EXPECT_FALSE(messages[0].text.contains(QStringLiteral("registr"), Qt::CaseInsensitive));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("registro")).isEmpty()) << logMessages().join(u'\n').toStdString();
}

TEST_F(WindowTest, AMissingOrUnreadableRegistryFileIsNamedInTheLog)
{
    const QString registry = home_.path() + QStringLiteral("/registry.reg");
    // Each case puts the registry path into a state before a fresh window opens. The reason is the
    // system's error text for that state.
    struct Case {
        const char* what;
        std::function<void()> make;
        QString reason;
    } cases[] = {
        {"missing", [] {}, QStringLiteral("No such file or directory")},
        {"a folder", [&] { QDir().mkpath(registry); }, QStringLiteral("Is a directory")},
    };
    for (const Case& c : cases) {
        // The INI and the log are removed between cases. That way the second window's log holds
        // only its own lines, and the settings saved by the first close do not carry over.
        QFile::remove(ini());
        QFile::remove(quillon::program().logPath);
        c.make();
        auto w = open(false);
        EXPECT_TRUE(logMessages().contains(QStringLiteral("No se pudo leer el registro ") + registry + QStringLiteral(": ") +
                                           c.reason))
            << c.what << "\n" << logMessages().join(u'\n').toStdString();
        EXPECT_EQ(w->loginUser(), QString());
        // Closes this window before the next case opens another on the same folder.
        w->close();
    }
}

TEST_F(WindowTest, RegistryModeLeavesTheLoginOfTheIniAsItWas)
{
    // The suite's login never reaches the INI file: neither a close nor a named save writes
    // Usr or Psw there.
    writeRegistryLogin(kUser, kPassword);
    // Encrypted with the program key, as the working configuration stores passwords, so the value
    // can be compared byte for byte after the close.
    const QString earlierPsw = kv::EncryptString(QStringLiteral("anterior"), kv::builtInProgramKey());
    writeIni(QStringLiteral("Cfg"), QStringLiteral("Svr"), server());
    writeIni(QStringLiteral("Cfg"), QStringLiteral("Usr"), QStringLiteral("previo"));
    writeIni(QStringLiteral("Cfg"), QStringLiteral("Psw"), earlierPsw);
    auto w = open(false);
    ASSERT_TRUE(w->isConnected());
    selectDatabase(*w, QStringLiteral("Ventas"));
    w->cbsCfg->setEditText(QStringLiteral("Diaria"));
    // A named save in this mode writes the selection to the new section.
    w->cmdGrd_Click();
    EXPECT_EQ(readIni(QStringLiteral("Diaria"), QStringLiteral("DBs")), QStringLiteral("Ventas"));
    EXPECT_EQ(readIni(QStringLiteral("Diaria"), QStringLiteral("Usr")), QStringLiteral("<missing>"));
    EXPECT_EQ(readIni(QStringLiteral("Diaria"), QStringLiteral("Psw")), QStringLiteral("<missing>"));
    w->close();
    // Closing rewrites Cfg: DBs takes the new selection, while Usr and Psw keep their earlier
    // values.
    EXPECT_EQ(readIni(QStringLiteral("Cfg"), QStringLiteral("Usr")), QStringLiteral("previo"));
    EXPECT_EQ(readIni(QStringLiteral("Cfg"), QStringLiteral("Psw")), earlierPsw);
    EXPECT_EQ(readIni(QStringLiteral("Cfg"), QStringLiteral("DBs")), QStringLiteral("Ventas"));
    // The suite's password, encrypted under the program key, appears nowhere in the file.
    EXPECT_FALSE(kvtest::readFile(ini()).contains(kv::EncryptString(kPassword, kv::builtInProgramKey()).toUtf8()));
}

TEST_F(WindowTest, SavingWithoutAConnectionKeepsTheStoredDatabases)
{
    // A server that does not answer: nothing listens on the port.
    QTcpServer closed;
    // Listening and then closing yields a port number that nothing answers on during this test.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString down = QStringLiteral("127.0.0.1,") + QString::number(closed.serverPort());
    closed.close();
    // X is listed under Cfgs, so saving under that name later finds an existing entry and asks
    // before replacing.
    writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), QStringLiteral("X"));
    writeIni(QStringLiteral("X"), QStringLiteral("Svr"), down);
    writeIni(QStringLiteral("X"), QStringLiteral("DBs"), QStringLiteral("Ventas, Compras"));
    writeIni(QStringLiteral("Cfg"), QStringLiteral("DBs"), QStringLiteral("Años 2024"));

    auto w = open(true);
    w->cbsCfg->setEditText(QStringLiteral("X"));
    w->cmdCrg_Click();
    w->txtUsr->setText(kUser);
    w->txtPsw->setText(kPassword);
    // The connection fails because no one listens, so the list stays empty.
    w->cmdCnx_Click();
    ASSERT_FALSE(w->isConnected());
    ASSERT_EQ(w->lbxDB->count(), 0);

    // Saved again under its own name and under a new one: the databases stay.
    dialogs_.answers.enqueue(true);
    w->cmdGrd_Click();
    // With nothing listed, the save keeps the DBs text it loaded instead of writing an empty
    // selection.
    EXPECT_EQ(readIni(QStringLiteral("X"), QStringLiteral("DBs")), QStringLiteral("Ventas, Compras"));
    w->cbsCfg->setEditText(QStringLiteral("CopiaDeX"));
    w->cmdGrd_Click();
    EXPECT_EQ(readIni(QStringLiteral("CopiaDeX"), QStringLiteral("DBs")), QStringLiteral("Ventas, Compras"));
    // Closing writes the loaded configuration's databases into the working one.
    w->close();
    // Cfg's earlier "Años 2024" is replaced.
    EXPECT_EQ(readIni(QStringLiteral("Cfg"), QStringLiteral("DBs")), QStringLiteral("Ventas, Compras"));
}

// Names that an unattended run could not reach, or that the saved list could not carry back,
// are refused when saved, with a message; nothing of them is written.
TEST_F(WindowTest, NamesThatCannotWorkAreRefusedWhenSaved)
{
    auto w = open(true);
    connectTyped(*w);
    selectDatabase(*w, QStringLiteral("Ventas"));
    // The first two names are refused for a blank (a space, then a tab). The third is refused
    // because upper-casing "ß" gives "SS", so the name changes.
    struct Case {
        QString name, why;
    } names[] = {
        {QStringLiteral("Copia Noche"), QStringLiteral("\" tiene blancos, y B:<Cfg> no podría elegirlo. Elija un nombre sin blancos.")},
        {QStringLiteral("Copia\tNoche"), QStringLiteral("\" tiene blancos, y B:<Cfg> no podría elegirlo. Elija un nombre sin blancos.")},
        {QStringLiteral("Straße"), QStringLiteral("\" cambia al pasarlo a mayúsculas, y B:<Cfg> no podría elegirlo. Elija otro nombre.")},
    };
    for (const Case& c : names) {
        // Clears earlier calls, so only this round's boxes are counted.
        dialogs_.calls.clear();
        w->cbsCfg->setEditText(c.name);
        w->cmdGrd_Click();
        const auto messages = dialogs_.callsOf(QStringLiteral("message"));
        ASSERT_EQ(messages.size(), 1) << c.name.toStdString();
        EXPECT_EQ(messages.first().text, QStringLiteral("El nombre \"") + c.name + c.why);
        EXPECT_EQ(readIni(c.name, QStringLiteral("DBs")), QStringLiteral("<missing>"));
    }
    // No refused save wrote a section or a list entry containing "Noche".
    EXPECT_FALSE(kvtest::readFile(ini()).contains("Noche"));

    // Databases the list "a, b" cannot carry: a name that holds ", " or begins or ends with a
    // blank. They may exist on a server; the list shows them as the server names them.
    w->cbsCfg->setEditText(QStringLiteral("Noche"));
    for (const QString& db : {QStringLiteral("Norte, Sur"), QStringLiteral(" Norte"), QStringLiteral("Norte ")}) {
        dialogs_.calls.clear();
        // Added by hand, since the peer has no such database.
        w->lbxDB->addItem(db);
        selectDatabase(*w, db);
        w->cmdGrd_Click();
        const auto messages = dialogs_.callsOf(QStringLiteral("message"));
        ASSERT_EQ(messages.size(), 1) << db.toStdString();
        EXPECT_EQ(messages.first().text, QStringLiteral("La base de datos \"") + db +
                                             QStringLiteral("\" no se puede guardar en la lista de la configuración (tiene \", \" o blancos "
                                                            "al principio o al final). Quítela de la selección."));
        EXPECT_EQ(readIni(QStringLiteral("Noche"), QStringLiteral("DBs")), QStringLiteral("<missing>"));
        // Deselected, so the next round has only its own unsaveable name selected.
        selectDatabase(*w, db, false);
    }
    // The same name and databases once they can work are saved.
    w->cmdGrd_Click();
    EXPECT_EQ(readIni(QStringLiteral("Noche"), QStringLiteral("DBs")), QStringLiteral("Ventas"));
}

TEST_F(WindowTest, TheIniFileIsCreatedForTheUserAloneAndAnExistingOneKeepsItsMode)
{
    const auto mode = [this] {
        // Returns only the permission bits (st_mode & 07777), or -1 when the file cannot be
        // stat'ed.
        struct stat st {};
        return ::stat(QFile::encodeName(ini()).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    auto w = open(true);
    // A typed password means the close writes one into the newly created file.
    w->txtPsw->setText(QStringLiteral("secreta"));
    w->close();
    // 0600 is read and write for the owner alone.
    EXPECT_EQ(mode(), 0600);

    // A file the administrator made readable to a group stays so.
    ASSERT_EQ(::chmod(QFile::encodeName(ini()).constData(), 0640), 0);
    auto again = open(true);
    again->close();
    EXPECT_EQ(mode(), 0640);
}

TEST_F(WindowTest, TheNameOfTheWorkingConfigurationIsRefused)
{
    auto w = open(true);
    // Gives the list exactly one entry, so an unchanged count shows that nothing was added.
    writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), QStringLiteral("Primera"));
    // LCfg_Crg reloads the configuration list from the INI just written.
    w->LCfg_Crg();
    const QByteArray before = kvtest::readFile(ini());
    // The check trims the name and ignores case: "  CFG " is refused just as "Cfg" is.
    for (const QString& name : {QStringLiteral("Cfg"), QStringLiteral("cfg"), QStringLiteral("  CFG ")}) {
        dialogs_.calls.clear();
        w->cbsCfg->setEditText(name);
        w->cmdGrd_Click();
        EXPECT_EQ(kvtest::readFile(ini()), before) << name.toStdString();
        const auto messages = dialogs_.callsOf(QStringLiteral("message"));
        ASSERT_EQ(messages.size(), 1) << name.toStdString();
        // Style 64, the same as the box for an empty name, and no replace question is asked.
        EXPECT_EQ(messages[0].style, 64);
        // The message quotes the trimmed name, for example "CFG" for "  CFG ".
        EXPECT_TRUE(messages[0].text.contains(QStringLiteral("\"") + trimBlanks(name) + QStringLiteral("\"")))
            << messages[0].text.toStdString();
        EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("question")).isEmpty());
        EXPECT_EQ(w->cbsCfg->count(), 1);
    }
}

TEST_F(WindowTest, PasswordBoxesShowAStarForEachCharacter)
{
    auto typed = open(true);
    typed->txtPsw->setText(QStringLiteral("clave"));
    // Five characters show as five stars.
    EXPECT_EQ(typed->txtPsw->displayText(), QStringLiteral("*****"));
    // The user box is not masked; it is empty only because nothing has been typed yet.
    EXPECT_EQ(typed->txtUsr->displayText(), QString());  // the typed user name is shown
    typed->txtUsr->setText(QStringLiteral("op"));
    EXPECT_EQ(typed->txtUsr->displayText(), QStringLiteral("op"));
    typed->close();

    // The suite's login: both masked.
    writeRegistryLogin(kUser, kPassword);
    auto w = open(false);
    // In registry mode the user name is masked too: "sa" shows as "**", and the ten-character
    // password as ten stars.
    EXPECT_EQ(w->txtUsr->displayText(), QString(kUser.size(), u'*'));
    EXPECT_EQ(w->txtPsw->displayText(), QString(kPassword.size(), u'*'));
}

TEST_F(WindowTest, OneEnablingPassAfterConnectingEnablesTheDatabaseLabel)
{
    auto w = open(true);
    w->txtUsr->setText(kUser);
    w->txtPsw->setText(kPassword);
    typeServer(*w, server());
    // The label is still disabled here, so the checks below show that Conectar itself enabled it.
    ASSERT_FALSE(w->lblDB->isEnabled());
    // Conectar applies the enabling rules once, at its end.
    w->Conectar(server());
    ASSERT_TRUE(w->isConnected());
    EXPECT_TRUE(w->tabPro->isTabEnabled(1));
    EXPECT_TRUE(w->lbxDB->isEnabled());
    EXPECT_TRUE(w->lblDB->isEnabled());
}

TEST_F(WindowTest, ScriptWithoutAConnectionReportsEachDatabaseAndShowsAnEmptyScript)
{
    QTemporaryDir bak;
    auto w = open(true);
    connectTyped(*w);
    // A fresh, empty folder, so any file written to it would show at the end.
    w->txtPthBak->setText(bak.path() + QLatin1Char('/'));
    selectDatabase(*w, QStringLiteral("Ventas"));
    selectDatabase(*w, QStringLiteral("Compras"));
    // A failed reconnection leaves the list and its selection, without a connection.
    w->txtPsw->setText(QStringLiteral("mala"));
    // Same server and user with a wrong password, so the reconnection fails.
    w->cmdCnx_Click();
    ASSERT_FALSE(w->isConnected());
    ASSERT_EQ(selectedNames(*w).size(), 2);
    // Forgets the connection's calls, so only the script's boxes are counted.
    dialogs_.calls.clear();

    w->mnuGnrSQL->trigger();
    const auto messages = dialogs_.callsOf(QStringLiteral("message"));
    // One box for each selected database; two are selected here.
    ASSERT_EQ(messages.size(), 2);
    for (const auto& m : messages) {
        EXPECT_EQ(m.text, QStringLiteral("No esta conectado"));
        EXPECT_EQ(m.style, 16);
    }
    const auto shown = dialogs_.callsOf(QStringLiteral("text"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, QStringLiteral("SQL"));
    // After the errors, the script window still opens, empty.
    EXPECT_EQ(shown[0].text, QString());
    EXPECT_TRUE(w->fraCfg->isEnabled());
    // The run still ends with "Listo (hh:mm:ss)".
    EXPECT_FALSE(logMessages().filter(QRegularExpression(QStringLiteral("^Listo \\(\\d\\d:\\d\\d:\\d\\d\\)$"))).isEmpty());
    EXPECT_TRUE(QDir(bak.path()).isEmpty());
}

TEST_F(WindowTest, ScriptWithNothingSelectedIsEmpty)
{
    auto w = open(true);
    connectTyped(*w);
    w->lbxDB->clearSelection();
    w->mnuGnrSQL->trigger();
    const auto shown = dialogs_.callsOf(QStringLiteral("text"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, QStringLiteral("SQL"));
    EXPECT_EQ(shown[0].text, QString());
    EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("message")).isEmpty());
    const QStringList log = logMessages();
    // Nothing selected means no database was started, so there is no "Iniciando" line.
    EXPECT_TRUE(log.filter(QStringLiteral("Iniciando")).isEmpty());
    ASSERT_GE(log.size(), 1);
    // The elapsed time reads 00:00:0x: the empty script takes under ten seconds.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Listo \\(00:00:0\\d\\)$")).match(log.last()).hasMatch())
        << log.last().toStdString();
    EXPECT_EQ(w->sbPanel->text(), QString()) << "the status bar is cleared, the log gets no empty line";
}

TEST_F(WindowTest, ScriptErrorIsReportedWithItsTagAndShowsNoScript)
{
    auto w = open(true);
    connectTyped(*w);
    selectDatabase(*w, QStringLiteral("Ventas"));
    // A backup folder made of blanks counts as none.
    w->txtPthBak->setText(QStringLiteral("   "));
    w->mnuGnrSQL->trigger();
    // The text joins the routine's tag, the reason and a code in brackets.
    const QString text = QStringLiteral("Exe_GnrQuillon No se ha indicado la carpeta de backup (5)");
    const auto messages = dialogs_.callsOf(QStringLiteral("message"));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].text, text);
    EXPECT_EQ(messages[0].style, 16);
    // An error shows no script window.
    EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("text")).isEmpty());
    // The same text stays in the status bar and is the last log line.
    EXPECT_EQ(w->sbPanel->text(), text);
    EXPECT_EQ(logMessages().last(), text);
    // After the failed run, the form and the menu bar are enabled again.
    EXPECT_TRUE(w->fraCfg->isEnabled());
    EXPECT_TRUE(w->menuBar()->isEnabled());
}

TEST_F(WindowTest, ScriptRefusesADatabaseNameThatIsNoFileName)
{
    // Only the name is checked here; the server-side names are exercised end to end.
    QTemporaryDir bak;
    auto w = open(true);
    connectTyped(*w);
    w->txtPthBak->setText(bak.path() + QLatin1Char('/'));
    // Added by hand; the peer lists no such database.
    w->lbxDB->addItem(QStringLiteral("../fuera"));
    selectDatabase(*w, QStringLiteral("../fuera"));
    selectDatabase(*w, QStringLiteral("Ventas"));
    w->mnuGnrSQL->trigger();
    const auto messages = dialogs_.callsOf(QStringLiteral("message"));
    // One refusal for the bad name; the other database still goes into the script.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].text, QStringLiteral("No se hace backup de la base de datos \"../fuera\": su nombre contiene "
                                               "\"/\", y no puede formar parte del nombre de un archivo"));
    const auto shown = dialogs_.callsOf(QStringLiteral("text"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("BACKUP DATABASE [Ventas]")));
    // The refused name appears nowhere in the script.
    EXPECT_FALSE(shown[0].text.contains(QStringLiteral("fuera")));
}
TEST_F(WindowTest, SaveAndLoadEveryKeyThroughTheIniFile)
{
    auto w = open(true);
    connectTyped(*w);
    selectDatabase(*w, QStringLiteral("Ventas"));
    // A name with "]" and "'" checks that the DBs list carries it without quoting.
    selectDatabase(*w, QStringLiteral("a]b'c"));
    w->txtPthBak->setText(QStringLiteral("/srv/bak/"));
    w->chkZip->setChecked(false);
    w->chkElm->setChecked(false);
    w->chkBrrZipFch->setChecked(false);
    w->txtDs->setText(QStringLiteral("12"));
    // Checking move clears copy, so Cop is stored as 0 below.
    w->chkMovA->setChecked(true);
    w->chkPrfSvr->setChecked(false);
    w->txtCopA->setText(QStringLiteral("/mnt/copias/"));
    w->txtNomArchCopA->setText(QStringLiteral("Copia"));
    w->chkExePos->setChecked(true);
    w->txtCmd->setText(QStringLiteral("/opt/fin.sh"));
    w->chkUsaRAR->setChecked(true);
    w->txtWinRARPth->setText(QStringLiteral("/usr/bin/rar"));
    w->txtWinRARPmt->setText(QStringLiteral("a -m5"));
    w->txtWinRARPrb->setText(QStringLiteral("t -p-"));
    w->chkChecksum->setChecked(false);
    w->cboVerif->setCurrentIndex(2);
    w->spnConservar->setValue(3);
    w->chkCopHist->setChecked(true);
    // Blanks around the name are trimmed on save, as the list entry shows.
    w->cbsCfg->setEditText(QStringLiteral("  Nocturna "));
    w->cmdGrd->click();

    // The list gains the trimmed name; the section holds every key, in order, the password encrypted.
    EXPECT_EQ(readIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0")), QStringLiteral("Nocturna"));
    EXPECT_EQ(w->cbsCfg->currentText(), QStringLiteral("Nocturna"));
    // The save added exactly one entry.
    EXPECT_EQ(w->cbsCfg->count(), 1);
    const QString text = QString::fromUtf8(kvtest::readFile(ini()));
    const qsizetype sec = text.indexOf(QStringLiteral("[Nocturna]"));
    ASSERT_GE(sec, 0);
    const QStringList keys{QStringLiteral("Psw"), QStringLiteral("Svr"), QStringLiteral("Usr"),
                           QStringLiteral("DBs"), QStringLiteral("PthBak"), QStringLiteral("Zip"),
                           QStringLiteral("Elm"), QStringLiteral("BrrZipFch"), QStringLiteral("Ds"),
                           QStringLiteral("Cop"), QStringLiteral("Mov"), QStringLiteral("PrfSvr"),
                           QStringLiteral("CopA"), QStringLiteral("NomArchCopA"), QStringLiteral("ExePos"),
                           QStringLiteral("Cmd"), QStringLiteral("UsaRAR"), QStringLiteral("WinRARPth"),
                           QStringLiteral("WinRARPmt"), QStringLiteral("WinRARPrb"), QStringLiteral("Checksum"),
                           QStringLiteral("Verif"), QStringLiteral("Conservar"), QStringLiteral("CopHist")};
    // Each key must be found after the previous one, searching from the section's start. The
    // leading CRLF and the trailing "=" keep, for example, "\r\nCop=" from matching "\r\nCopA=".
    qsizetype last = sec;
    for (const QString& k : keys) {
        const qsizetype at = text.indexOf(QStringLiteral("\r\n") + k + QLatin1Char('='), sec);
        ASSERT_GT(at, last) << k.toStdString();
        last = at;
    }
    // Only "DBs" is written; there is no "DB" key.
    EXPECT_EQ(readIni(QStringLiteral("Nocturna"), QStringLiteral("DB")), QStringLiteral("<missing>"));
    EXPECT_EQ(readIni(QStringLiteral("Nocturna"), QStringLiteral("DBs")), QStringLiteral("Ventas, a]b'c"));
    const QString storedPsw = readIni(QStringLiteral("Nocturna"), QStringLiteral("Psw"));
    EXPECT_NE(storedPsw, kPassword);
    // The password is stored as upper-case hex, at least 16 digits long, never as plain text.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{16,}$")).match(storedPsw).hasMatch()) << storedPsw.toStdString();
    EXPECT_EQ(readIni(QStringLiteral("Nocturna"), QStringLiteral("Mov")), QStringLiteral("1"));
    EXPECT_EQ(readIni(QStringLiteral("Nocturna"), QStringLiteral("Cop")), QStringLiteral("0"));
    EXPECT_EQ(readIni(QStringLiteral("Nocturna"), QStringLiteral("Checksum")), QStringLiteral("0"));
    EXPECT_EQ(readIni(QStringLiteral("Nocturna"), QStringLiteral("Verif")), QStringLiteral("2"));
    EXPECT_EQ(readIni(QStringLiteral("Nocturna"), QStringLiteral("WinRARPrb")), QStringLiteral("t -p-"));
    EXPECT_EQ(readIni(QStringLiteral("Nocturna"), QStringLiteral("Conservar")), QStringLiteral("3"));
    EXPECT_EQ(readIni(QStringLiteral("Nocturna"), QStringLiteral("CopHist")), QStringLiteral("1"));

    // Change everything, then load the configuration back.
    w->txtPthBak->setText(QStringLiteral("/otra/"));
    w->chkZip->setChecked(true);
    w->chkCopA->setChecked(true);
    w->txtDs->setText(QStringLiteral("1"));
    w->txtWinRARPmt->setText(QStringLiteral("x"));
    w->txtWinRARPrb->setText(QStringLiteral("y"));
    w->chkChecksum->setChecked(true);
    w->cboVerif->setCurrentIndex(0);
    w->spnConservar->setValue(0);
    w->chkCopHist->setChecked(false);
    w->lbxDB->clearSelection();
    w->cbsCfg->setEditText(QStringLiteral("Nocturna"));
    w->cmdCrg->click();
    // Loading also makes it the current configuration.
    EXPECT_EQ(w->vcpCfg, QStringLiteral("Nocturna"));
    EXPECT_EQ(w->txtPthBak->text(), QStringLiteral("/srv/bak/"));
    EXPECT_FALSE(w->chkZip->isChecked());
    EXPECT_FALSE(w->chkElm->isChecked());
    EXPECT_FALSE(w->chkBrrZipFch->isChecked());
    EXPECT_EQ(w->txtDs->text(), QStringLiteral("12"));
    EXPECT_TRUE(w->chkMovA->isChecked());
    EXPECT_FALSE(w->chkCopA->isChecked());
    EXPECT_FALSE(w->chkPrfSvr->isChecked());
    EXPECT_EQ(w->txtCopA->text(), QStringLiteral("/mnt/copias/"));
    EXPECT_EQ(w->txtNomArchCopA->text(), QStringLiteral("Copia"));
    EXPECT_TRUE(w->chkExePos->isChecked());
    EXPECT_EQ(w->txtCmd->text(), QStringLiteral("/opt/fin.sh"));
    EXPECT_TRUE(w->chkUsaRAR->isChecked());
    EXPECT_EQ(w->txtWinRARPth->text(), QStringLiteral("/usr/bin/rar"));
    EXPECT_EQ(w->txtWinRARPmt->text(), QStringLiteral("a -m5"));
    EXPECT_EQ(w->txtWinRARPrb->text(), QStringLiteral("t -p-"));
    EXPECT_FALSE(w->chkChecksum->isChecked());
    EXPECT_EQ(w->cboVerif->currentIndex(), 2);
    // The selection is restored from "Ventas, a]b'c", split at ", ".
    EXPECT_EQ(selectedNames(*w), (QStringList{QStringLiteral("Ventas"), QStringLiteral("a]b'c")}));
    // job() holds the loaded values too, including conservar and copHist, which are not checked on
    // their widgets.
    EXPECT_EQ(w->job().mov, true);
    EXPECT_EQ(w->job().useRar, true);
    EXPECT_EQ(w->job().verif, 2);
    EXPECT_FALSE(w->job().checksum);
    EXPECT_EQ(w->job().winRarPrb, QStringLiteral("t -p-"));
    EXPECT_EQ(w->job().conservar, 3);
    EXPECT_TRUE(w->job().copHist);
}

TEST_F(WindowTest, SavingAnExistingNameAsksBeforeReplacing)
{
    auto w = open(true);
    w->txtPthBak->setText(QStringLiteral("/primera/"));
    w->cbsCfg->setEditText(QStringLiteral("Nightly"));
    // The first save of a new name asks nothing, because the list has no entry for it yet.
    w->cmdGrd_Click();
    const QByteArray before = kvtest::readFile(ini());

    // No: nothing written, the list as it was, the typed text kept.
    w->txtPthBak->setText(QStringLiteral("/segunda/"));
    w->cbsCfg->setEditText(QStringLiteral("Nightly"));
    // The scripted answer "no" to the replace question.
    dialogs_.answers.enqueue(false);
    w->cmdGrd_Click();
    ASSERT_EQ(dialogs_.callsOf(QStringLiteral("question")).size(), 1);
    EXPECT_EQ(dialogs_.callsOf(QStringLiteral("question"))[0].text, QStringLiteral("Ya existe Nightly ¿reemplazar?"));
    EXPECT_EQ(kvtest::readFile(ini()), before);
    EXPECT_EQ(w->cbsCfg->count(), 1);
    EXPECT_EQ(w->cbsCfg->currentText(), QStringLiteral("Nightly"));

    // Yes: the section is rewritten and the list does not grow.
    dialogs_.answers.enqueue(true);
    w->cmdGrd_Click();
    EXPECT_EQ(readIni(QStringLiteral("Nightly"), QStringLiteral("PthBak")), QStringLiteral("/segunda/"));
    EXPECT_EQ(readIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg1")), QStringLiteral("<missing>"));

    // Another letter case is another list entry, but the same INI section.
    w->cbsCfg->setEditText(QStringLiteral("NIGHTLY"));
    w->txtPthBak->setText(QStringLiteral("/tercera/"));
    // A question is asked again because the section exists under another case, and the write still
    // happens.
    w->cmdGrd_Click();
    EXPECT_EQ(dialogs_.callsOf(QStringLiteral("question")).size(), 2);
    EXPECT_EQ(readIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg1")), QStringLiteral("NIGHTLY"));
    // Read back under a third spelling: sections match regardless of case.
    EXPECT_EQ(readIni(QStringLiteral("nightly"), QStringLiteral("PthBak")), QStringLiteral("/tercera/"));
    EXPECT_EQ(w->cbsCfg->count(), 2);
}

TEST_F(WindowTest, SavingWithoutANameWritesNothing)
{
    auto w = open(true);
    writeIni(QStringLiteral("Cfgs"), QStringLiteral("Cfg0"), QStringLiteral("Primera"));
    const QByteArray before = kvtest::readFile(ini());
    // A name made of blanks is empty once trimmed.
    w->cbsCfg->setEditText(QStringLiteral("   "));
    w->cmdGrd_Click();
    EXPECT_EQ(kvtest::readFile(ini()), before);
    ASSERT_EQ(dialogs_.callsOf(QStringLiteral("message")).size(), 1);
    // Style 64, the same as the refusal of the working name.
    EXPECT_EQ(dialogs_.callsOf(QStringLiteral("message"))[0].style, 64);
}

TEST_F(WindowTest, WithRTheLoginComesFromTheWorkingConfiguration)
{
    auto first = open(true);
    first->txtUsr->setText(QStringLiteral("operador"));
    first->txtPsw->setText(QStringLiteral("ñandú 1"));
    first->close();  // saves "Cfg"
    first.reset();
    // X gets its own user, which must not be used.
    writeIni(QStringLiteral("X"), QStringLiteral("Usr"), QStringLiteral("de-x"));

    // vcpCfg "X" names the configuration to show; the login still comes from Cfg.
    auto w = open(true, QStringLiteral("X"));
    EXPECT_EQ(w->txtUsr->text(), QStringLiteral("operador"));
    // The non-ASCII password, with its blank, survives being saved encrypted and read back.
    EXPECT_EQ(w->txtPsw->text(), QStringLiteral("ñandú 1"));
    EXPECT_EQ(w->cbsCfg->currentText(), QStringLiteral("X"));
}

TEST_F(WindowTest, ServerListKeepsTheTypedName)
{
    auto w = open(true);
    typeServer(*w, QStringLiteral("servidor-a-mano"));
    // Rebuilding the server list must not replace a name typed by hand.
    w->LSvr_Crg();
    EXPECT_EQ(w->cboSvr->currentText(), QStringLiteral("servidor-a-mano"));
    bool found = false;
    // The peer announces instance PRUEBA, so one entry must end in "\PRUEBA".
    for (int i = 0; i < w->cboSvr->count(); ++i) found = found || w->cboSvr->itemText(i).endsWith(QStringLiteral("\\PRUEBA"));
    EXPECT_TRUE(found) << "the peer's instance is listed";
}

TEST_F(WindowTest, PickersAndOpenActions)
{
    // The buttons of the third tab; those of the second work alike once it is available.
    auto w = open(true);
    QTemporaryDir chosen;
    // A folder gets its closing separator; the root keeps its own; cancelling keeps the text.
    dialogs_.folders.enqueue(chosen.path());
    // cmdBP[1] fills the copy destination box.
    w->cmdBP[1]->click();
    EXPECT_EQ(w->txtCopA->text(), chosen.path() + QLatin1Char('/'));
    const auto pickers = dialogs_.callsOf(QStringLiteral("folder"));
    ASSERT_EQ(pickers.size(), 1);
    EXPECT_EQ(pickers[0].title, QStringLiteral("Carpeta destino"));
    EXPECT_EQ(pickers[0].style, 1);
    dialogs_.folders.enqueue(QString());
    w->cmdBP[1]->click();
    EXPECT_EQ(w->txtCopA->text(), chosen.path() + QLatin1Char('/'));
    dialogs_.folders.enqueue(QStringLiteral("/"));
    w->cmdBP[1]->click();
    EXPECT_EQ(w->txtCopA->text(), QStringLiteral("/"));

    // Enables the command box that the next picker fills.
    w->chkExePos->setChecked(true);
    dialogs_.files.enqueue(QStringLiteral("/opt/avisar.sh"));
    w->cmdAbr[2]->click();
    EXPECT_EQ(w->txtCmd->text(), QStringLiteral("/opt/avisar.sh"));
    dialogs_.files.enqueue(QString());
    w->cmdAbr[2]->click();
    EXPECT_EQ(w->txtCmd->text(), QStringLiteral("/opt/avisar.sh"));
    const auto opens = dialogs_.callsOf(QStringLiteral("open"));
    ASSERT_EQ(opens.size(), 2);
    // The filter is passed as "description|pattern" pairs.
    EXPECT_EQ(opens[0].text, QStringLiteral("Ejecutables (*.exe;*.bat)|*.exe;*.bat|Todos (*.*)|*.*"));

    // Opens the copy destination, "/" since the last pick, through the shell.
    w->cmdAbr[1]->click();
    w->mnuArchivoVerLog->trigger();
    const auto shell = dialogs_.callsOf(QStringLiteral("shell"));
    ASSERT_EQ(shell.size(), 2);
    EXPECT_EQ(shell[0].text, QStringLiteral("/"));
    EXPECT_EQ(shell[1].text, program().logPath);
    // The log is opened with the program folder as the second argument.
    EXPECT_EQ(shell[1].extra, home_.path() + QLatin1Char('/'));
}

TEST_F(WindowTest, ClosingSavesTheWorkingConfigurationAndEndsTheLog)
{
    auto w = open(true);
    w->txtPthBak->setText(QStringLiteral("/al/cerrar/"));
    w->close();
    EXPECT_EQ(readIni(QStringLiteral("Cfg"), QStringLiteral("PthBak")), QStringLiteral("/al/cerrar/"));
    const QStringList log = logMessages();
    ASSERT_GE(log.size(), 3);
    // The close ends with these three lines, in this order.
    EXPECT_EQ(log.mid(log.size() - 3), (QStringList{QStringLiteral("Desconectando..."),
                                                     QStringLiteral("Guardando preferencias..."),
                                                     QStringLiteral("--Fin Quillon--")}));
    // A second close does not repeat the sequence.
    w->close();
    // Same line count, so the second close wrote nothing.
    EXPECT_EQ(logMessages().size(), log.size());
}

TEST(WindowFreeSpace, OnlyReadyFixedLocalDisksOnceEach)
{
    // One GiB. The sizes below are printed with one decimal and the unit "GB".
    const qint64 gib = 1024LL * 1024 * 1024;
    // Only "/" and "/datos" should remain. /srv/datos repeats device /dev/sdb1, /media/usb is
    // flagged removable, and the CD, the loop device, the network share, /proc and the not-ready
    // disk are left out.
    QList<DrvInfo> drives{
        {QStringLiteral("/datos"), "/dev/sdb1", "ext4", QStringLiteral("Datos"), 12345 * gib + gib / 2, true, false},
        {QStringLiteral("/"), "/dev/sda1", "ext4", QString(), 20 * gib + gib / 5, true, false},
        {QStringLiteral("/srv/datos"), "/dev/sdb1", "ext4", QStringLiteral("Datos"), 1234 * gib, true, false},  // again
        {QStringLiteral("/media/usb"), "/dev/sdc1", "vfat", QStringLiteral("USB"), gib, true, true},          // removable
        {QStringLiteral("/media/cd"), "/dev/sr0", "iso9660", QStringLiteral("CD"), 0, true, false},
        {QStringLiteral("/snap/x"), "/dev/loop3", "squashfs", QString(), 0, true, false},
        {QStringLiteral("/mnt/red"), "//server/share", "cifs", QString(), gib, true, false},
        {QStringLiteral("/proc"), "proc", "proc", QString(), 0, true, false},
        {QStringLiteral("/mnt/nolisto"), "/dev/sdd1", "ext4", QString(), gib, false, false},
    };
    // In Spanish, 20 GiB plus a fifth prints as "20,2" and 12345.5 GiB as "12.345,5"; an empty
    // label shows as "(Sin Nombre)". "/" comes before "/datos", although the input has them the
    // other way round.
    EXPECT_EQ(DrvSpc_Txt(drives, QLocale(QLocale::Spanish, QLocale::Spain)),
              QStringLiteral("Espacio libre\r\n/:[(Sin Nombre)] - 20,2 GB\r\n/datos:[Datos] - 12.345,5 GB\r\n"));
    // In English the separators swap: "20.2" and "12,345.5".
    EXPECT_EQ(DrvSpc_Txt(drives, QLocale(QLocale::English, QLocale::UnitedStates)),
              QStringLiteral("Espacio libre\r\n/:[(Sin Nombre)] - 20.2 GB\r\n/datos:[Datos] - 12,345.5 GB\r\n"));
    // An empty list gives only the heading.
    EXPECT_EQ(DrvSpc_Txt({}, QLocale::c()), QStringLiteral("Espacio libre\r\n"));
}

TEST_F(WindowTest, FreeSpaceListsFixedDisks)
{
    auto w = open(true);
    const QString text = w->DrvSpc_Txt();
    EXPECT_EQ(w->lblDrvSpc->text(), text);
    ASSERT_TRUE(text.startsWith(QStringLiteral("Espacio libre\r\n")));
    ASSERT_TRUE(text.endsWith(QStringLiteral("\r\n")));
    // A line is a mount point, its label in brackets, a number ending in a digit, and " GB".
    static const QRegularExpression line(QStringLiteral("^/\\S*:\\[.+\\] - [0-9.,]+\\d GB$"));
    // Drops the heading and the empty piece after the final CRLF. For example, "Espacio
    // libre\r\n/:[x] - 1 GB\r\n" has two CRLFs and splits into three pieces; mid(1, 1) keeps the
    // one disk line.
    const QStringList lines = text.split(QStringLiteral("\r\n")).mid(1, text.count(QStringLiteral("\r\n")) - 1);
    for (const QString& l : lines) EXPECT_TRUE(line.match(l).hasMatch()) << l.toStdString();
    // A machine whose root is a local, fixed disk sees it listed.
    const QStorageInfo root(QStringLiteral("/"));
    // Strips the five characters of "/dev/", so "/dev/sda1" gives /sys/class/block/sda1/removable.
    QFile removable(QStringLiteral("/sys/class/block/") + QString::fromLocal8Bit(root.device().mid(5)) +
                    QStringLiteral("/removable"));
    // The root counts as fixed only when it is a /dev node, not a loop device, and its removable
    // flag is not "1". Otherwise the check below is skipped.
    const bool rootIsFixedDisk = root.device().startsWith("/dev/") && !root.device().startsWith("/dev/loop") &&
                                 !(removable.open(QIODevice::ReadOnly) && removable.readAll().trimmed() == "1");
    if (rootIsFixedDisk) {
        EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^/:\\["))).size(), 1) << text.toStdString();
    }
}

TEST_F(WindowTest, BackupButtonRunsTheSelectedDatabasesWithTheWindowDisabled)
{
    QTemporaryDir bak, copias;
    auto w = open(true);
    connectTyped(*w);
    w->txtPthBak->setText(bak.path() + QLatin1Char('/'));
    w->txtCopA->setText(copias.path());  // the closing separator is added for the copy
    w->chkPrfSvr->setChecked(false);
    selectDatabase(*w, QStringLiteral("a]b'c"));
    selectDatabase(*w, QStringLiteral("Ventas"));

    // While the server reports progress, the window takes no input but keeps repainting.
    QList<bool> enabledDuringRun;
    // Each PercentComplete signal during the run records whether the form was taking input at that
    // moment.
    QObject::connect(&w->sqlServer(), &SqlServer::PercentComplete, w.get(),
                     [&] { enabledDuringRun << w->fraCfg->isEnabled(); });
    EXPECT_TRUE(w->cmdBak_Click());
    ASSERT_FALSE(enabledDuringRun.isEmpty());
    // The form was never enabled while progress arrived, and it is enabled again afterwards.
    EXPECT_FALSE(enabledDuringRun.contains(true));
    EXPECT_TRUE(w->fraCfg->isEnabled());
    EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("message")).isEmpty());

    const QStringList archives = QDir(bak.path()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(archives.size(), 2) << archives.join(u' ').toStdString();
    // An archive is named after its database plus 8 digits, "_", 6 digits and ".zip". In a
    // case-sensitive sort by name, "Ventas" comes before "a]b'c" because upper-case letters sort
    // first.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Ventas\\d{8}_\\d{6}\\.zip$")).match(archives[0]).hasMatch());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^a\\]b'c\\d{8}_\\d{6}\\.zip$")).match(archives[1]).hasMatch());
    // The copies carry the database name alone, without the time stamp.
    EXPECT_EQ(QDir(copias.path()).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("Ventas.zip"), QStringLiteral("a]b'c.zip")}));
    // The databases go in the list's order (the server's); the display fields show the last
    // one's names; the status bar ends empty.
    EXPECT_EQ(w->txtArchBak->text(), archives[1].chopped(4));
    EXPECT_EQ(w->txtNomArchCopA->text(), copias.path() + QStringLiteral("/a]b'c.zip"));
    EXPECT_EQ(w->sbPanel->text(), QString());
    const QStringList log = logMessages();
    EXPECT_LT(log.indexOf(QStringLiteral("Backup Ventas completo")), log.indexOf(QStringLiteral("Iniciando backup de a]b'c...")));
}

TEST_F(WindowTest, ScriptShowsTheStatementOfEachSelectedDatabaseQuoted)
{
    QTemporaryDir parent;
    // The folder contains a quote, which must be doubled inside the N'...' strings.
    const QString folder = parent.path() + QStringLiteral("/o'dir/");
    auto w = open(true);
    connectTyped(*w);
    w->txtPthBak->setText(folder);
    selectDatabase(*w, QStringLiteral("a]b'c"));
    selectDatabase(*w, QStringLiteral("Años 2024"));
    w->mnuGnrSQL->trigger();

    const auto shown = dialogs_.callsOf(QStringLiteral("text"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].title, QStringLiteral("SQL"));
    // Doubles each quote in the folder as the script does, then escapes the result for use in the
    // pattern.
    const QString f = QRegularExpression::escape(QString(folder).replace(QLatin1Char('\''), QStringLiteral("''")));
    const QString t = QStringLiteral("\\d{8}_\\d{6}");
    // "Años 2024" comes before "a]b'c". Inside the brackets "]" becomes "]]" and "'" stays; inside
    // the quoted strings "'" becomes "''". Each statement ends with a blank line.
    const QRegularExpression script(
        QStringLiteral("^PRINT '") + f + QStringLiteral("Años 2024") + t + QStringLiteral("'\r\n") +
        QStringLiteral("BACKUP DATABASE \\[Años 2024\\] TO DISK = N'") + f + QStringLiteral("Años 2024") + t +
        QStringLiteral("' WITH NAME = N'BackUp_Años 2024") + t + QStringLiteral("', INIT, CHECKSUM, STATS = 2\r\n\r\n") +
        QStringLiteral("PRINT '") + f + QStringLiteral("a\\]b''c") + t + QStringLiteral("'\r\n") +
        QStringLiteral("BACKUP DATABASE \\[a\\]\\]b'c\\] TO DISK = N'") + f + QStringLiteral("a\\]b''c") + t +
        QStringLiteral("' WITH NAME = N'BackUp_a\\]b''c") + t + QStringLiteral("', INIT, CHECKSUM, STATS = 2\r\n\r\n$"));
    EXPECT_TRUE(script.match(shown[0].text).hasMatch()) << shown[0].text.toStdString();

    // Nothing was backed up: the same "Iniciando" lines as a run, no progress, then "Listo".
    EXPECT_FALSE(QDir(folder).exists());
    const QStringList log = logMessages();
    EXPECT_TRUE(log.contains(QStringLiteral("Iniciando backup de a]b'c...")));
    EXPECT_TRUE(log.contains(QStringLiteral("Iniciando BackUp de Años 2024...")));
    // No progress percentages, since nothing ran on the server.
    EXPECT_TRUE(log.filter(QStringLiteral("%")).isEmpty());
    EXPECT_FALSE(log.filter(QRegularExpression(QStringLiteral("^Listo \\(\\d\\d:\\d\\d:\\d\\d\\)$"))).isEmpty());
    // The copy name field shows the last database's name, as it does in a run.
    EXPECT_TRUE(w->txtNomArchCopA->text().endsWith(QStringLiteral("a]b'c.zip")));
}

TEST_F(WindowTest, WithoutACopyFolderNoCopyDestinationIsShown)
{
    // An empty copy folder would give "/Ventas.zip", a name at the root that nothing will write.
    QTemporaryDir bak;
    auto w = open(true);
    connectTyped(*w);
    w->txtPthBak->setText(bak.path() + QLatin1Char('/'));
    w->txtCopA->setText(QStringLiteral("  "));
    selectDatabase(*w, QStringLiteral("Ventas"));
    w->mnuGnrSQL->trigger();
    ASSERT_EQ(dialogs_.callsOf(QStringLiteral("text")).size(), 1);
    // The field is left empty instead.
    EXPECT_EQ(w->txtNomArchCopA->text(), QString());
}

// A connection lost in the middle of a run ends it after one clear line; the window follows the
// component: the list and "&Backup" are disabled until the user connects again.
TEST_F(WindowTest, ALostConnectionEndsTheRunAndTheWindowFollows)
{
    // A peer for this test alone. Under "--drop Cae" the run below loses the connection at the
    // first database, leaving two.
    auto dropping = kvtest::PeerProcess::python(
        QStringLiteral("tds_peer.py"),
        {QStringLiteral("--login"), kUser + QLatin1Char(':') + kPassword, QStringLiteral("--database"),
         QStringLiteral("Cae"), QStringLiteral("--database"), QStringLiteral("Ventas"), QStringLiteral("--database"),
         QStringLiteral("Compras"), QStringLiteral("--drop"), QStringLiteral("Cae")});
    QTemporaryDir bak;
    auto w = open(true);
    w->txtUsr->setText(kUser);
    w->txtPsw->setText(kPassword);
    // Connects to this test's peer, not the suite's.
    typeServer(*w, QStringLiteral("127.0.0.1,") + QString::number(dropping->port()));
    w->cmdCnx_Click();
    ASSERT_TRUE(w->isConnected());
    w->txtPthBak->setText(bak.path() + QLatin1Char('/'));
    for (const QString& name : {QStringLiteral("Cae"), QStringLiteral("Ventas"), QStringLiteral("Compras")})
        selectDatabase(*w, name);
    ASSERT_TRUE(w->cmdBak->isEnabled());

    // cmdBak_Click returns false for a run that did not finish.
    EXPECT_FALSE(w->cmdBak_Click());
    EXPECT_FALSE(w->isConnected());
    EXPECT_FALSE(w->lbxDB->isEnabled());
    EXPECT_FALSE(w->cmdBak->isEnabled());
    EXPECT_FALSE(w->mnuArchivoBackUp->isEnabled());
    EXPECT_FALSE(w->tabPro->isTabEnabled(1));
    // The form itself is enabled again; only the controls that need a connection stay off.
    EXPECT_TRUE(w->fraCfg->isEnabled());
    // Two messages: the backup's own failure, then the one line that ends the run.
    const auto messages = dialogs_.callsOf(QStringLiteral("message"));
    ASSERT_EQ(messages.size(), 2);
    // The number 2 counts the selected databases after the one that failed.
    EXPECT_EQ(messages[1].text, QStringLiteral("Se perdió la conexión con el servidor: la copia se detiene sin hacer 2 "
                                               "bases de datos más"));
    const QStringList log = logMessages();
    // Ventas was never started, and the remaining databases do not each report "No esta
    // conectado".
    EXPECT_FALSE(log.contains(QStringLiteral("Iniciando backup de Ventas...")));
    EXPECT_FALSE(log.contains(QStringLiteral("No esta conectado")));
    // There is no "Listo" line: the run ended without its usual last line.
    EXPECT_TRUE(log.filter(QRegularExpression(QStringLiteral("^Listo \\("))).isEmpty());

    // Connecting again brings the list back, with the user's selection to make.
    w->cmdCnx_Click();
    EXPECT_TRUE(w->isConnected());
    EXPECT_TRUE(w->lbxDB->isEnabled());
    selectDatabase(*w, QStringLiteral("Ventas"));
    EXPECT_TRUE(w->cmdBak->isEnabled());
    // The same peer serves Ventas normally, so the second run succeeds.
    EXPECT_TRUE(w->cmdBak_Click());
}

// A configurations file in UTF-16 (as Windows' Notepad may leave it) is read whole and saved back
// in UTF-16, every line the window does not change as it was; a path longer than the old read
// buffer (1023 characters) is never cut. A file that cannot be read is never written over: the
// button says so, and closing the window logs it.
TEST_F(WindowTest, AUtf16IniIsSavedBackInItsFormAndNoPathIsCut)
{
    // 5 + 300 + 12 + 900 + 1 = 1218 characters, past 1023, with a non-ASCII letter and a blank in
    // the middle.
    const QString longPath = QStringLiteral("/srv/") + QString(300, u'x') + QStringLiteral("/copias año/") + QString(900, u'y') +
                             QLatin1Char('/');
    // The comment line and the blank line must come back unchanged.
    const QString head = QStringLiteral("; Copias de la oficina, año 2026\r\n[Cfgs]\r\nCfg0=Años\r\n\r\n[Años]\r\nPthBak=") + longPath;
    // Little-endian UTF-16 with a byte-order mark.
    QStringEncoder toUtf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    kvtest::writeFile(ini(), toUtf16(head + QStringLiteral("\r\nDs=5\r\nCmd=") + longPath + QStringLiteral("fin.sh\r\n")));

    auto w = open(true);
    ASSERT_EQ(w->cbsCfg->count(), 1);
    EXPECT_EQ(w->cbsCfg->itemText(0), QStringLiteral("Años"));
    w->cbsCfg->setEditText(QStringLiteral("Años"));
    w->cmdCrg_Click();
    EXPECT_EQ(w->txtPthBak->text(), longPath);
    EXPECT_EQ(w->txtCmd->text(), longPath + QStringLiteral("fin.sh"));
    w->txtDs->setText(QStringLiteral("9"));
    dialogs_.answers.enqueue(true);  // replace "Años"
    w->cmdGrd_Click();
    w->close();
    // Neither the load, the save nor the close shows a box.
    EXPECT_TRUE(dialogs_.callsOf(QStringLiteral("message")).isEmpty());

    const QByteArray saved = kvtest::readFile(ini());
    // FF FE is the UTF-16LE byte-order mark, written back.
    ASSERT_TRUE(saved.startsWith("\xFF\xFE"));
    QStringDecoder fromUtf16(QStringConverter::Utf16LE);
    const QString text = fromUtf16(saved.mid(2));
    // The untouched lines come back unchanged; only Ds went from 5 to 9.
    EXPECT_TRUE(text.startsWith(head + QStringLiteral("\r\nDs=9\r\nCmd=") + longPath + QStringLiteral("fin.sh\r\n"))) << text.left(200).toStdString();
    const kv::IniFile stored = kv::IniFile::load(ini());
    EXPECT_EQ(stored.value(QStringLiteral("Cfg"), QStringLiteral("PthBak")), longPath) << "the working configuration, saved on closing";
    EXPECT_EQ(stored.value(QStringLiteral("Años"), QStringLiteral("Ds")), QStringLiteral("9"));

    // A folder where the file should be: nothing can be read, and nothing is written.
    ASSERT_TRUE(QFile::remove(ini()));
    // A folder at the INI's path makes it unreadable.
    ASSERT_TRUE(QDir().mkdir(ini()));
    auto again = open(true);
    again->cbsCfg->setEditText(QStringLiteral("Otra"));
    again->cmdGrd_Click();
    const auto messages = dialogs_.callsOf(QStringLiteral("message"));
    ASSERT_EQ(messages.size(), 1);
    // The save is refused with a box that names the path.
    EXPECT_EQ(messages.first().text, QStringLiteral("No se pudo guardar la configuración en ") + ini() + QStringLiteral(": es una carpeta"));
    again->close();
    // Closing logs both the failed read and the failed save.
    EXPECT_TRUE(logMessages().contains(QStringLiteral("No se puede leer el archivo de configuraciones ") + ini() + QStringLiteral(": es una carpeta")));
    EXPECT_TRUE(logMessages().contains(QStringLiteral("No se pudo guardar la configuración en ") + ini() + QStringLiteral(": es una carpeta")));
    // The folder is still there; nothing replaced it.
    EXPECT_TRUE(QFileInfo(ini()).isDir());
}
