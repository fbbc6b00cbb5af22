// Settings through a real Tarvex.ini, the small text routines (folders, addresses, "/S"), the
// numbers of the component list and the registry, and the grammar of the action script.

#include "complist.h"
#include "error.h"
#include "ini.h"
#include "kv_eptbf.h"
#include "names.h"
#include "script.h"
#include "settings.h"
#include "tarvex_fixture.h"
#include "test_util.h"

using namespace tarvex;

namespace {

class Settings_ : public ::testing::Test {
protected:
    tvtest::Home home;
};

}  // namespace

TEST_F(Settings_, AMissingFileGivesTheDefaults)
{
    Settings s;
    Cfg_Crg(home.ini(), home.path(), s);
    EXPECT_FALSE(s.AplFix);
    EXPECT_FALSE(s.BajSie);
    EXPECT_EQ(s.DirFix, home.path());
    EXPECT_EQ(s.DirTbj, home.path());
    EXPECT_FALSE(s.GrdLog);
    EXPECT_EQ(s.Srv, QStringLiteral("Server"));
    EXPECT_EQ(s.TipCon, 1);
    EXPECT_EQ(s.Sfj, QString());
    EXPECT_EQ(s.Pfj, QString());
    EXPECT_EQ(s.EsperaRed, 60);
    EXPECT_EQ(s.VelMin, 1024);
    EXPECT_EQ(s.ClavePub, QString()) << "no checks";
    EXPECT_EQ(s.CertCA, QString());
    EXPECT_FALSE(QFile::exists(home.ini())) << "reading never creates the file";
}

TEST_F(Settings_, StoredValuesAndBooleansInBothForms)
{
    kvtest::writeFile(home.ini(), "; ajustes\r\n[cfg]\r\naplfix = true \r\nBajSie=1\r\nGrdLog=-2.5\r\nDirFix=  /opt/fix  \r\n"
                            "DirTbj=/srv/tbj\r\nSrv=  ftp.example \r\nTipCon=2.5\r\nSfj=upd\r\nPfj=_w\r\nEsperaRed=7\r\n");
    Settings s;
    Cfg_Crg(home.ini(), home.path(), s);
    EXPECT_TRUE(s.AplFix);
    EXPECT_TRUE(s.BajSie);
    EXPECT_TRUE(s.GrdLog);
    EXPECT_EQ(s.DirFix, QStringLiteral("/opt/fix"));
    EXPECT_EQ(s.DirTbj, QStringLiteral("/srv/tbj"));
    EXPECT_EQ(s.Srv, QStringLiteral("ftp.example"));
    EXPECT_EQ(s.TipCon, 2) << "halves round to the even neighbour";
    EXPECT_EQ(s.Sfj, QStringLiteral("upd"));
    EXPECT_EQ(s.Pfj, QStringLiteral("_w"));
    EXPECT_EQ(s.EsperaRed, 7);

    // CertCA as it stands when absolute; a relative one is taken from the program folder.
    home.writeIni(QStringLiteral("CertCA"), QStringLiteral("/etc/empresa/ca.pem"));
    Cfg_Crg(home.ini(), home.path(), s);
    EXPECT_EQ(s.CertCA, QStringLiteral("/etc/empresa/ca.pem"));
    home.writeIni(QStringLiteral("CertCA"), QStringLiteral(" certs/ca.pem "));
    Cfg_Crg(home.ini(), home.path(), s);
    EXPECT_EQ(s.CertCA, home.path() + QStringLiteral("/certs/ca.pem"));

    struct Case {
        const char* text;
        std::optional<bool> value;
    };
    const Case cases[] = {{"True", true},   {"False", false}, {"TRUE", true},    {"false", false},
                          {"0", false},     {"1", true},      {"-1", true},      {"0.0", false},
                          {"0.5", true},    {" 7 ", true},    {"", std::nullopt}, {"si", std::nullopt},
                          {"1x", std::nullopt}, {"Verdadero", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(textToBool(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST_F(Settings_, AValueThatDoesNotConvertStopsTheReadingThere)
{
    home.writeIni(QStringLiteral("AplFix"), QStringLiteral("True"));
    home.writeIni(QStringLiteral("BajSie"), QStringLiteral("quizá"));
    home.writeIni(QStringLiteral("Srv"), QStringLiteral("ftp.example"));
    Settings s;
    try {
        Cfg_Crg(home.ini(), home.path(), s);
        FAIL() << "no error";
    } catch (const kv::AppError& e) {
        EXPECT_EQ(e.number(), 13);
        EXPECT_TRUE(e.description().contains(QStringLiteral("BajSie=\"quizá\""))) << e.description().toStdString();
        EXPECT_TRUE(e.description().contains(home.ini()));
    }
    EXPECT_TRUE(s.AplFix) << "read before the failure";
    EXPECT_EQ(s.DirFix, QString()) << "later keys keep their initial values";
    EXPECT_EQ(s.Srv, QString());
    EXPECT_EQ(s.TipCon, 0);

    struct Case {
        const char* value;
        qint64 number;
    };
    for (const Case& c : {Case{"abc", 13}, Case{"", 13}, Case{"99999", 6}, Case{"-40000", 6}}) {
        kvtest::writeFile(home.ini(), QByteArray("[CFG]\nTipCon=") + c.value + "\n");
        Settings t;
        try {
            Cfg_Crg(home.ini(), home.path(), t);
            ADD_FAILURE() << "no error for TipCon=" << c.value;
        } catch (const kv::AppError& e) {
            EXPECT_EQ(e.number(), c.number) << c.value;
            EXPECT_EQ(t.Srv, QStringLiteral("Server")) << "read before TipCon";
            EXPECT_EQ(t.Sfj, QString());
        }
    }
    for (const char* bad : {"0", "abc", "86401"}) {
        kvtest::writeFile(home.ini(), QByteArray("[CFG]\nEsperaRed=") + bad + "\nCertCA=/ca.pem\n");
        Settings t;
        EXPECT_THROW(Cfg_Crg(home.ini(), home.path(), t), kv::AppError) << bad;
        EXPECT_EQ(t.CertCA, QString()) << "read after EsperaRed";
    }
}

TEST_F(Settings_, ClavePubIsAPublicKeyOrNothing)
{
    // The base64 text of 32 bytes, blanks around it dropped; empty or blank is "no checks".
    const QString key = QStringLiteral("+/R5FhJpke/ToDt9+Y8xvSOXBEMfFpztSyUVQ21vwOo=");
    for (const QString& stored : {key, QStringLiteral("  ") + key + QStringLiteral("  ")}) {
        home.writeIni(QStringLiteral("ClavePub"), stored);
        Settings s;
        Cfg_Crg(home.ini(), home.path(), s);
        EXPECT_EQ(s.ClavePub, key);
    }
    home.writeIni(QStringLiteral("ClavePub"), QStringLiteral("   "));
    EXPECT_EQ(readClavePub(home.ini()), QString());

    // Anything else stops the start-up, with the key's place and the reason: a value that cannot
    // check a signature must never leave the checks off.
    const struct {
        const char* value;
        const char* reason;
    } bad[] = {{"no es una clave", "no es base64"},
               {"+/R5FhJpke/ToDt9+Y8xvSOXBEMfFpztSyUVQ21vwO", "no es base64"},      // padding missing
               {"AAAA", "tiene 3 bytes"},
               {"-_R5FhJpke_ToDt9-Y8xvSOXBEMfFpztSyUVQ21vwOo=", "no es base64"}};  // URL alphabet
    for (const auto& c : bad) {
        home.writeIni(QStringLiteral("ClavePub"), QString::fromLatin1(c.value));
        Settings s;
        try {
            Cfg_Crg(home.ini(), home.path(), s);
            ADD_FAILURE() << "no error for " << c.value;
        } catch (const kv::AppError& e) {
            EXPECT_EQ(e.number(), 13);
            EXPECT_TRUE(e.description().contains(QStringLiteral("ClavePub=\"") + QString::fromLatin1(c.value)))
                << e.description().toStdString();
            EXPECT_TRUE(e.description().contains(QString::fromLatin1(c.reason))) << e.description().toStdString();
            EXPECT_EQ(s.EsperaRed, 60) << "read before ClavePub";
        }
    }
}

TEST_F(Settings_, ProxyIsEmptySistemaOrAnHttpAddressAndItsPasswordIsNeverShown)
{
    for (const QString& stored : {QString(), QStringLiteral("sistema"), QStringLiteral("http://ana:s3creta@proxy:3128")}) {
        home.writeIni(QStringLiteral("Proxy"), stored);
        Settings s;
        Cfg_Crg(home.ini(), home.path(), s);
        EXPECT_EQ(s.Proxy, stored);
    }
    for (const char* bad : {"http://ana:s3creta@proxy", "socks5://ana:s3creta@proxy:1080", "http://ana:s3creta@proxy:3128\x01"}) {
        home.writeIni(QStringLiteral("Proxy"), QString::fromUtf8(bad));
        Settings s;
        try {
            Cfg_Crg(home.ini(), home.path(), s);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const kv::AppError& e) {
            EXPECT_EQ(e.number(), 13);
            EXPECT_TRUE(e.description().contains(QStringLiteral("Proxy=\"http://ana:***@proxy")) ||
                        e.description().contains(QStringLiteral("Proxy=\"socks5://ana:***@proxy")))
                << e.description().toStdString();
            EXPECT_FALSE(e.description().contains(QStringLiteral("s3creta"))) << e.description().toStdString();
        }
    }
}

// The proxy's password is kept encrypted in a key of its own, with the suite's key: the dialog
// writes it so, a value written by hand in Proxy (the older form) still works, and a stored
// password that cannot be used stops the start-up without showing it.
TEST_F(Settings_, TheProxyPasswordIsStoredEncryptedWithTheSuitesKey)
{
    Settings s;
    s.Proxy = QStringLiteral("http://ana:S3creta%3A%40@127.0.0.1:3128");
    ASSERT_TRUE(Cfg_Grd(home.ini(), s));
    EXPECT_EQ(home.readIni(QStringLiteral("Proxy")), QStringLiteral("http://ana@127.0.0.1:3128"));
    EXPECT_EQ(home.readIni(QStringLiteral("ClaveProxy")), kv::EncryptString(QStringLiteral("S3creta:@"), kv::builtInSuiteKey()));
    EXPECT_FALSE(kvtest::readFile(home.ini()).contains("S3creta"));
    Settings back;
    Cfg_Crg(home.ini(), home.path(), back);
    EXPECT_EQ(back.Proxy, s.Proxy);

    // Another suite key in the file: written and read with it.
    home.writeIni(QStringLiteral("ClaveSuite"), QStringLiteral("otra clave"));
    ASSERT_TRUE(Cfg_Grd(home.ini(), s));
    EXPECT_EQ(home.readIni(QStringLiteral("ClaveProxy")), kv::EncryptString(QStringLiteral("S3creta:@"), QStringLiteral("otra clave")));
    Cfg_Crg(home.ini(), home.path(), back);
    EXPECT_EQ(back.Proxy, s.Proxy);

    // Without a password the key is written empty; the older form is read as it was.
    s.Proxy = QStringLiteral("sistema");
    ASSERT_TRUE(Cfg_Grd(home.ini(), s));
    EXPECT_EQ(home.readIni(QStringLiteral("ClaveProxy")), QString());
    home.writeIni(QStringLiteral("Proxy"), QStringLiteral("http://ana:S3creta@127.0.0.1:3128"));
    Cfg_Crg(home.ini(), home.path(), back);
    EXPECT_EQ(back.Proxy, QStringLiteral("http://ana:S3creta@127.0.0.1:3128"));

    const QString sealed = kv::EncryptString(QStringLiteral("S3creta larga"), QStringLiteral("otra clave"));  // two blocks
    struct Bad {
        QString proxy, clave, suite, reason;
    } const bad[] = {
        {QStringLiteral("http://ana:S3creta@127.0.0.1:3128"), sealed, QStringLiteral("otra clave"), QStringLiteral("Proxy ya lleva una clave")},
        {QStringLiteral("http://ana@127.0.0.1:3128"), sealed, QString(), QStringLiteral("no es una clave cifrada con la clave de la suite")},
        {QStringLiteral("http://ana@127.0.0.1:3128"), sealed.left(16), QStringLiteral("otra clave"), QStringLiteral("no es una clave cifrada")},
        {QStringLiteral("http://ana@127.0.0.1:3128"), QStringLiteral("S3creta"), QStringLiteral("otra clave"), QStringLiteral("no es una clave cifrada")},
        {QStringLiteral("http://127.0.0.1:3128"), sealed, QStringLiteral("otra clave"), QStringLiteral("Proxy no nombra un usuario")},
        {QStringLiteral("sistema"), sealed, QStringLiteral("otra clave"), QStringLiteral("Proxy no nombra un usuario")},
    };
    for (const Bad& b : bad) {
        home.writeIni(QStringLiteral("Proxy"), b.proxy);
        home.writeIni(QStringLiteral("ClaveProxy"), b.clave);
        home.writeIni(QStringLiteral("ClaveSuite"), b.suite);
        try {
            Cfg_Crg(home.ini(), home.path(), back);
            ADD_FAILURE() << "no error for " << b.proxy.toStdString() << " " << b.clave.toStdString();
        } catch (const kv::AppError& e) {
            EXPECT_EQ(e.number(), 13);
            EXPECT_TRUE(e.description().contains(QStringLiteral("ClaveProxy=\"***\": ") + b.reason)) << e.description().toStdString();
            EXPECT_FALSE(e.description().contains(QStringLiteral("S3creta"))) << e.description().toStdString();
            EXPECT_FALSE(e.description().contains(b.clave.left(16))) << e.description().toStdString();
        }
    }
}

// A folder of 268 characters is read whole (it was cut at 254, and a folder with a cut name was
// made); a file written by Windows tools in UTF-16 with a byte-order mark, or with CR alone at the
// end of its lines, is read like any other.
TEST_F(Settings_, SettingsAreReadWholeInEveryUsualForm)
{
    const QString longFix = QStringLiteral("/srv/") + QString(262, QLatin1Char('f')) + u'/';
    ASSERT_EQ(longFix.size(), 268);
    const QString text = QStringLiteral("[CFG]\r\nDirFix=") + longFix + QStringLiteral("\r\nTipCon=3\r\nSrv=/mnt/año\r\n");
    QByteArray utf16le("\xFF\xFE");
    for (QChar c : text) utf16le.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
    QByteArray crOnly = text.toUtf8();
    crOnly.replace("\r\n", "\r");
    for (const QByteArray& bytes : {text.toUtf8(), utf16le, crOnly, text.toLatin1()}) {
        kvtest::writeFile(home.ini(), bytes);
        Settings s;
        Cfg_Crg(home.ini(), home.path(), s);
        EXPECT_EQ(s.DirFix, longFix);
        EXPECT_EQ(s.TipCon, 3);
        EXPECT_EQ(s.Srv, QStringLiteral("/mnt/año"));
    }
}

// A value that cannot be used stops the start-up: never a silent default.
TEST_F(Settings_, AFileOrAValueThatCannotBeUsedIsAFailure)
{
    // Something that is not a file where Tarvex.ini should be: not read as "no settings".
    ASSERT_TRUE(QDir().mkdir(home.ini()));
    Settings s;
    try {
        Cfg_Crg(home.ini(), home.path(), s);
        ADD_FAILURE() << "a folder in place of the settings was taken for a missing file";
    } catch (const kv::AppError& e) {
        EXPECT_TRUE(e.description().startsWith(QStringLiteral("No se puede leer el archivo de configuración ") + home.ini()))
            << e.description().toStdString();
    }
    ASSERT_TRUE(QDir().rmdir(home.ini()));

    // Control characters (a NUL, an escape) in a text setting.
    for (const QByteArray& bad : {QByteArray("DirFix=/opt/fix") + '\0' + "/otro", QByteArray("Srv=serv\x1b[2Jidor"),
                                  QByteArray("VelMin=-1"), QByteArray("VelMin=rapido")}) {
        kvtest::writeFile(home.ini(), "[CFG]\r\n" + bad + "\r\n");
        EXPECT_THROW(Cfg_Crg(home.ini(), home.path(), s), kv::AppError) << bad.constData();
    }
    try {
        kvtest::writeFile(home.ini(), "[CFG]\r\nSrv=serv\x1b[2Jidor\r\n");
        Cfg_Crg(home.ini(), home.path(), s);
    } catch (const kv::AppError& e) {
        EXPECT_TRUE(e.description().contains(QStringLiteral("Srv=\"serv\\x1b[2Jidor\""))) << "shown escaped: " << e.description().toStdString();
    }
}

TEST_F(Settings_, WritingPutsTheNineKeysInOrderAndLeavesTheRest)
{
    Settings s;
    s.AplFix = true;
    s.GrdLog = true;
    s.TipCon = 3;
    s.Sfj = QStringLiteral("upd");
    s.Pfj = QStringLiteral("_w");
    s.DirFix = QStringLiteral("/opt/fix/");
    s.DirTbj = QStringLiteral("/srv/tbj/");
    s.Srv = QStringLiteral("/mnt/act/");
    s.EsperaRed = 5;
    s.CertCA = QStringLiteral("/ca.pem");
    ASSERT_TRUE(Cfg_Grd(home.ini(), s));
    EXPECT_EQ(kvtest::readFile(home.ini()),
              QByteArray("[CFG]\r\nAplFix=True\r\nBajSie=False\r\nGrdLog=True\r\nTipCon=3\r\nSfj=upd\r\nPfj=_w\r\n"
                         "DirFix=/opt/fix/\r\nDirTbj=/srv/tbj/\r\nSrv=/mnt/act/\r\nProxy=\r\nClaveProxy=\r\n"))
        << "EsperaRed and CertCA are not written";

    kvtest::writeFile(home.ini(), "; notas\n[CFG]\nEsperaRed=9\nSrv=viejo\nCertCA=/etc/ca.pem\n");
    ASSERT_TRUE(Cfg_Grd(home.ini(), s));
    Settings back;
    Cfg_Crg(home.ini(), home.path(), back);
    EXPECT_EQ(back.EsperaRed, 9);
    EXPECT_EQ(back.CertCA, QStringLiteral("/etc/ca.pem"));
    EXPECT_EQ(back.Srv, s.Srv);
    EXPECT_TRUE(kvtest::readFile(home.ini()).startsWith("; notas\n[CFG]\nEsperaRed=9\nSrv=/mnt/act/\nCertCA=/etc/ca.pem\n"))
        << kvtest::readFile(home.ini()).constData();

    EXPECT_FALSE(Cfg_Grd(home.file(QStringLiteral("no/existe/Tarvex.ini")), s));
}

TEST(TarvexNames, FoldersAddressesAndTheSwitch)
{
    struct Case {
        const char* in;
        const char* dir;
        const char* url;
        const char* pth;
    };
    const Case cases[] = {
        {"/srv/tbj", "/srv/tbj/", "/srv/tbj/", "/srv/tbj/"},
        {"  /srv/tbj/  ", "/srv/tbj/", "/srv/tbj/", "  /srv/tbj/  /"},
        {"/", "/", "/", "/"},
        {"", "/", "/", "/"},
        {"   ", "/", "/", "   /"},
        {"ftp.example", "ftp.example/", "ftp.example/", "ftp.example/"},
        {"\thost", "\thost/", "\thost/", "\thost/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Dir_Cmpl(QString::fromUtf8(c.in)), QString::fromUtf8(c.dir)) << '"' << c.in << '"';
        EXPECT_EQ(Url_Cmpl(QString::fromUtf8(c.in)), QString::fromUtf8(c.url)) << '"' << c.in << '"';
        EXPECT_EQ(Pth_Cmpl(QString::fromUtf8(c.in)), QString::fromUtf8(c.pth)) << '"' << c.in << '"';
    }

    struct Switch {
        const char* line;
        bool autoRun;
        bool dryRun;
    };
    const Switch switches[] = {{"/S", true, false},   {"/s", true, false},   {"  /S  ", true, false}, {" /s", true, false},
                               {"", false, false},    {"S", false, false},   {"/SS", false, false},   {"/S X", false, false},
                               {"-S", false, false},  {"/ S", false, false}, {"/S /S", false, false}, {"\t/S", false, false},
                               {"/P", false, true},   {" /p ", false, true}, {"/P /S", false, false}, {"/PS", false, false}};
    for (const Switch& s : switches) {
        EXPECT_EQ(isAutoSwitch(QString::fromUtf8(s.line)), s.autoRun) << '"' << s.line << '"';
        EXPECT_EQ(isDryRunSwitch(QString::fromUtf8(s.line)), s.dryRun) << '"' << s.line << '"';
    }
}

TEST(TarvexComponentList, LinesVersionsAndHostileNames)
{
    struct Case {
        const char* line;
        ListLine::Kind kind;
        const char* name;
        qint32 version;
    };
    const Case cases[] = {
        {"PROG.EXE|13", ListLine::Component, "PROG.EXE", 13},
        {"   PROG.EXE|13   ", ListLine::Component, "PROG.EXE", 13},
        {"PROG.EXE |13", ListLine::Component, "PROG.EXE ", 13},
        {"PROG.EXE|13abc", ListLine::Component, "PROG.EXE", 13},
        {"PROG.EXE|", ListLine::Component, "PROG.EXE", 0},
        {"PROG.EXE|abc", ListLine::Component, "PROG.EXE", 0},
        {"PROG.EXE| 7", ListLine::Component, "PROG.EXE", 7},
        {"PROG.EXE|12.5", ListLine::Component, "PROG.EXE", 12},
        {"PROG.EXE|13.5", ListLine::Component, "PROG.EXE", 14},
        {"PROG.EXE|-3", ListLine::Component, "PROG.EXE", -3},
        {"PROG.EXE|13|sha256=ab", ListLine::Component, "PROG.EXE", 13},
        {"PROG.EXE|13|sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", ListLine::Component,
         "PROG.EXE", 13},
        {"PROG.EXE|12.5|sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08|otro=1",
         ListLine::Component, "PROG.EXE", 12},
        {"PROG.EXE|12.50000000000000000001", ListLine::Component, "PROG.EXE", 13},
        {"PROG|4", ListLine::Invalid, "PROG", 0},          // no extension: no package name
        {"", ListLine::Empty, "", 0},
        {"    ", ListLine::Empty, "", 0},
        {"PROG.EXE", ListLine::Invalid, "", 0},
        {"PROG.EXE|99999999999", ListLine::Invalid, "", 0},
        {"PROG.EXE.OLD|2", ListLine::Invalid, "", 0},
        {"../../x.exe|9", ListLine::Invalid, "", 0},
        {"..|9", ListLine::Invalid, "", 0},
        {"sub/x.exe|9", ListLine::Invalid, "", 0},
        {"/x.exe|9", ListLine::Invalid, "", 0},
        {"sub\\x.exe|9", ListLine::Invalid, "", 0},
        {"C:X.EXE|9", ListLine::Invalid, "", 0},
        {"X\tY.EXE|9", ListLine::Invalid, "", 0},
        {"X\x01.EXE|9", ListLine::Invalid, "", 0},
    };
    for (const Case& c : cases) {
        const ListLine l = parseListLine(QString::fromUtf8(c.line));
        EXPECT_EQ(l.kind, c.kind) << c.line;
        if (c.kind == ListLine::Component) {
            EXPECT_EQ(l.name, QString::fromUtf8(c.name)) << c.line;
            EXPECT_EQ(l.version, c.version) << c.line;
        }
    }

    struct Local {
        const char* text;
        qint32 version;
    };
    for (const Local& c : {Local{"5.0.123", 123}, Local{" 5.0.123 ", 123}, Local{"5.0", 0}, Local{"5", 0}, Local{"", 0},
                           Local{"5.0.12.7", 13}, Local{"5.0. 8 ", 8}})
        EXPECT_EQ(localVersion(QStringLiteral("PROG.EXE"), QString::fromUtf8(c.text)), c.version) << c.text;
    for (const char* bad : {"5.0.x", "5.0.", "5.0.1a", "5.0.99999999999"})
        EXPECT_THROW(localVersion(QStringLiteral("PROG.EXE"), QString::fromUtf8(bad)), kv::AppError) << bad;

    EXPECT_EQ(downloadCommand(QStringLiteral("PROG.EXE"), 13), QStringLiteral("BAJA:PROG.EXE.13.ZIP"));
    EXPECT_EQ(cleanupCommand(QStringLiteral("PROG.EXE"), 13), QStringLiteral("LIMP:PROG.13"));
    EXPECT_THROW(cleanupCommand(QStringLiteral("PROG"), 13), kv::AppError);
}

TEST(TarvexScript, Grammar)
{
    struct Take {
        const char* script;
        const char* command;
        const char* rest;
        const char* verb;
        const char* argument;
        bool hasArgument;
    };
    const Take takes[] = {
        {"CONN|BAJA:LSTCOMP.TXT|ARML", "CONN", "BAJA:LSTCOMP.TXT|ARML", "CONN", "", false},
        {"BAJA:LSTCOMP.TXT|ARML", "BAJA:LSTCOMP.TXT", "ARML", "BAJA", "LSTCOMP.TXT", true},
        {"ARML", "ARML", "", "ARML", "", false},
        {"LIMP:PROG.13", "LIMP:PROG.13", "", "LIMP", "PROG.13", true},
        {"BAJA:", "BAJA:", "", "BAJA", "", true},
        {"AB:CDEF|X", "AB:CDEF", "X", "AB:C", "EF", true},
        {"", "", "", "", "", false},
    };
    for (const Take& t : takes) {
        QString script = QString::fromUtf8(t.script);
        const QString command = takeCommand(script);
        EXPECT_EQ(command, QString::fromUtf8(t.command)) << t.script;
        EXPECT_EQ(script, QString::fromUtf8(t.rest)) << t.script;
        const Command c = splitCommand(command);
        EXPECT_EQ(c.verb, QString::fromUtf8(t.verb)) << t.script;
        EXPECT_EQ(c.argument, QString::fromUtf8(t.argument)) << t.script;
        EXPECT_EQ(c.hasArgument, t.hasArgument) << t.script;
    }

    QString script;
    Cmd_Add(script, QStringLiteral("LTMP"), false);
    EXPECT_EQ(script, QStringLiteral("LTMP"));
    Cmd_Add(script, QStringLiteral("APFX"), false);
    Cmd_Add(script, QStringLiteral("LIMP:A.1"), true);
    Cmd_Add(script, QStringLiteral("BAJA:A.EXE.1.ZIP"), true);
    EXPECT_EQ(script, QStringLiteral("BAJA:A.EXE.1.ZIP|LIMP:A.1|LTMP|APFX"));
    QString front;
    Cmd_Add(front, QStringLiteral("ARML"), true);
    EXPECT_EQ(front, QStringLiteral("ARML"));
}
