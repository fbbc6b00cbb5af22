/*
 * Sets up each window test against its own scratch program folder and a TDS peer process shared by
 * the whole suite. The suite start launches the peer with one accepted login, several databases, a
 * browse responder and a named instance. Each test then resets the global program state and points
 * the program paths, the kv folder and KV_REGISTRY_FILE at its temporary folder; after the test it
 * resets the state and the clock again. open builds the window with SQL options aimed at the peer.
 * The other helpers type input, read the log and the INI, and write registry logins.
 */
#include "window_fixture.h"

#include "kv_eptbf.h"
#include "ini.h"
#include "mMain.h"
#include "program.h"
#include "stop.h"
#include "test_util.h"

#include <QComboBox>
#include <QPixmap>
#include <QDir>
#include <QLineEdit>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QRegularExpression>

namespace apptest {

// Shared by every test of the suite: SetUpTestSuite creates it and TearDownTestSuite destroys it,
// so server() and open() work only between the two.
std::unique_ptr<kvtest::PeerProcess> WindowTest::peer_;

void WindowTest::SetUpTestSuite()
{
    // The peer accepts only kUser:kPassword. The database names include a blank, a non-ASCII
    // letter, and "]" and "'", so the tests reach name quoting. "--browser" and "--instance" give
    // server browsing an instance to list.
    peer_ = kvtest::PeerProcess::python(
        QStringLiteral("tds_peer.py"),
        {QStringLiteral("--login"), kUser + QLatin1Char(':') + kPassword, QStringLiteral("--database"),
         QStringLiteral("Ventas"), QStringLiteral("--database"), QStringLiteral("Compras"),
         QStringLiteral("--database"), QStringLiteral("Años 2024"), QStringLiteral("--database"),
         QStringLiteral("a]b'c"), QStringLiteral("--browser"), QStringLiteral("--instance"),
         QStringLiteral("PRUEBA")});
}

void WindowTest::TearDownTestSuite() { peer_.reset(); }

void WindowTest::SetUp()
{
    // Every path below is built on this folder, so the test stops here if it could not be created.
    ASSERT_TRUE(home_.isValid());
    // Resets the program state before the paths are set, so no INI or log path of an earlier test
    // remains.
    quillon::program() = quillon::Program{};
    quillon::setProgramPaths(home_.path(), QStringLiteral("quillon"));
    kv::setProgramFolder(home_.path());
    // This is the same path writeRegistryLogin writes, so each test's registry contents stay in
    // its own folder.
    qputenv("KV_REGISTRY_FILE", (home_.path() + QStringLiteral("/registry.reg")).toLocal8Bit());
}

void WindowTest::TearDown()
{
    quillon::program() = quillon::Program{};
    kv::setClock(nullptr);
}

QString WindowTest::server() { return QStringLiteral("127.0.0.1,") + QString::number(peer_->port()); }

std::unique_ptr<quillon::frmQuillon> WindowTest::open(bool noRegistry, const QString& vcpCfg)
{
    quillon::SqlOptions options;
    options.browseHosts = {QStringLiteral("127.0.0.1")};
    // Browsing asks only the peer's UDP port, as the peer reports it. The short timeouts below
    // keep a failing browse or login from stalling a test.
    options.browsePort = peer_->value(QStringLiteral("udp")).toInt();
    options.browseTimeoutMs = 500;
    options.loginTimeoutSecs = 5;
    // As the program wires it: a stop request (the user's "Cancelar", a signal) cancels the calls.
    options.stopRequested = [] { return kv::stopRequested(); };
    // The lambda holds its own copy of options, so the factory stays usable after open returns.
    auto w = std::make_unique<quillon::frmQuillon>([options] { return quillon::createSqlServer(options); });
    w->NoEsReg = noRegistry;
    w->vcpCfg = vcpCfg;
    w->show();
    w->Form_Load();
    return w;
}

void WindowTest::typeServer(quillon::frmQuillon& w, const QString& name)
{
    w.cboSvr->setEditText(name);
    // setEditText alone does not take the server. The window reacts when the focus leaves the box,
    // so a focus-out event is sent to it directly.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(w.cboSvr, &out);
}

void WindowTest::connectTyped(quillon::frmQuillon& w) const
{
    w.txtUsr->setText(kUser);
    w.txtPsw->setText(kPassword);
    typeServer(w, server());
    w.cmdCnx_Click();
    ASSERT_TRUE(w.isConnected());
    // These ASSERTs return only from this helper. Callers carry on after a failed connection
    // unless they check it themselves.
    ASSERT_TRUE(dialogs_.callsOf(QStringLiteral("message")).isEmpty());
}

QStringList WindowTest::logMessages() const
{
    const QString text = QString::fromUtf8(kvtest::readFile(quillon::program().logPath));
    QStringList out;
    // Strips the "yyyy/mm/dd hh:mm:ss:" stamp at the start of each line.
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}:"));
    for (QString line : text.split(QStringLiteral("\r\n"))) {
        line.remove(stamp);
        out << line;
    }
    // Lines end in CRLF, so splitting leaves one empty piece after the last line; that piece is
    // dropped.
    if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
    return out;
}

QString WindowTest::ini() const { return quillon::program().iniPath; }

void WindowTest::writeIni(const QString& section, const QString& key, const QString& value) const
{
    kv::WriteIniValue(ini(), section, key, value);
}

QString WindowTest::readIni(const QString& section, const QString& key) const
{
    // A key that is absent reads as "<missing>". The tests compare against it to prove a key was
    // never written.
    return kv::ReadIniValue(ini(), section, key, QStringLiteral("<missing>"));
}

void WindowTest::writeRegistryLogin(const QString& user, const QString& password) const
{
    const QString path = home_.path() + QStringLiteral("/registry.reg");
    // A registry export with the two login values encrypted under the suite key, in the form the
    // program reads.
    const QByteArray text = "Windows Registry Editor Version 5.00\r\n\r\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]\r\n"
                            "\"UsrBd\"=\"" +
                            kv::EncryptString(user, kv::builtInSuiteKey()).toUtf8() +
                            "\"\r\n"
                            "\"PswBd\"=\"" +
                            kv::EncryptString(password, kv::builtInSuiteKey()).toUtf8() + "\"\r\n";
    kvtest::writeFile(path, text);
}

void WindowTest::screenshot(QWidget* w, const QString& fileName)
{
    const QPixmap pm = w->grab();
    // The grab is checked on every run; the picture is saved only when the variable names a
    // folder.
    ASSERT_FALSE(pm.isNull());
    const QString folder = qEnvironmentVariable("QUILLON_SCREENSHOTS");
    if (folder.isEmpty()) return;
    EXPECT_TRUE(pm.save(QDir(folder).filePath(fileName))) << fileName.toStdString();
}

}  // namespace apptest
