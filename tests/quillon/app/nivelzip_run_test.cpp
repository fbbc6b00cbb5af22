// NivelZip in quillon.Ajustes.INI reaches the zip step of an unattended run: quillon B:<Cfg> as
// a process against the TDS peer, once per level. Each archive is proven by the run itself,
// read again whole by the project's reader and by Python's zipfile against the backup file;
// the levels order the sizes; a value that is not a level stops the run before anything is
// backed up, as any program setting out of its range does.

#include "process_fixture.h"

#include "files/mZip.h"
#include "peer_process.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <zlib.h>

using apptest::ProcessTest;

namespace {

const QString kLogin = QStringLiteral("sa");
const QString kPassword = QStringLiteral("Clave.9");

class NivelZipRunTest : public ProcessTest {
protected:
    static void SetUpTestSuite()
    {
        // A backup of several deflate blocks.
        peer_ = kvtest::PeerProcess::python(QStringLiteral("tds_peer.py"),
                                            {QStringLiteral("--login"), kLogin + QLatin1Char(':') + kPassword,
                                             QStringLiteral("--database"), QStringLiteral("Ventas"),
                                             QStringLiteral("--backup-size"), QStringLiteral("3500000")});
    }
    static void TearDownTestSuite() { peer_.reset(); }

    void SetUp() override
    {
        ProcessTest::SetUp();
        bak_ = home() + QStringLiteral("/bak/");
        QDir(home()).mkpath(QStringLiteral("bak"));
        writeRegistryLogin(kLogin, kPassword);
        // The backup file stays beside its archive, to be compared with what is read back.
        writeConfiguration(QStringLiteral("Noche"), {{QStringLiteral("Svr"), QStringLiteral("127.0.0.1,") + QString::number(peer_->port())},
                                                     {QStringLiteral("DBs"), QStringLiteral("Ventas")},
                                                     {QStringLiteral("PthBak"), bak_},
                                                     {QStringLiteral("Zip"), QStringLiteral("1")},
                                                     {QStringLiteral("Elm"), QStringLiteral("0")},
                                                     {QStringLiteral("Cop"), QStringLiteral("0")},
                                                     {QStringLiteral("Mov"), QStringLiteral("0")},
                                                     {QStringLiteral("PrfSvr"), QStringLiteral("0")},
                                                     {QStringLiteral("Ds"), QStringLiteral("5")}});
    }

    // One unattended run with the NivelZip line given; its exit status, and the archive's
    // bytes once it has been read back three ways.
    QByteArray runAt(const QByteArray& nivelLine, int* exitCode)
    {
        for (const QString& f : filesIn(bak_)) QFile::remove(bak_ + f);
        QFile::remove(logPath());
        kvtest::writeFile(home() + QStringLiteral("/quillon.Ajustes.INI"),
                          "[Ajustes]\r\nServidoresBuscar=127.0.0.1\r\nEsperaBusqueda=100\r\n" + nivelLine);
        const auto r = run({QStringLiteral("B:NOCHE")}, 120000);
        EXPECT_TRUE(r.finished);
        *exitCode = r.exitCode;
        const QStringList files = filesIn(bak_);
        if (files.size() != 2 || !files[1].endsWith(QStringLiteral(".zip"))) {
            ADD_FAILURE() << files.join(u' ').toStdString();
            return {};
        }
        const QString backup = bak_ + files[0];
        const QString archive = bak_ + files[1];
        const QByteArray data = kvtest::readFile(backup);
        const quint32 crc = static_cast<quint32>(
            ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
        EXPECT_NO_THROW(quillon::Zip_Verify(archive, files[0], static_cast<quint64>(data.size()), crc));
        EXPECT_EQ(kvtest::pythonZipReads(archive, backup), QStringLiteral("ok"));
        return kvtest::readFile(archive);
    }

    static std::unique_ptr<kvtest::PeerProcess> peer_;
    QString bak_;
};

std::unique_ptr<kvtest::PeerProcess> NivelZipRunTest::peer_;

}  // namespace

TEST_F(NivelZipRunTest, TheLevelReachesTheArchiveAndAWrongOneStopsTheRun)
{
    QMap<QByteArray, qint64> sizes;
    for (const QByteArray level : {"1", "9", ""}) {
        SCOPED_TRACE(level.toStdString());
        int code = -1;
        sizes[level] = runAt("NivelZip=" + level + "\r\n", &code).size();
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(logMessages().filter(QStringLiteral("NivelZip")).isEmpty());
    }
    EXPECT_LT(sizes["9"], sizes[""]);
    EXPECT_LT(sizes[""], sizes["1"]);

    // A level that is not one stops the run before it connects: nothing is backed up.
    for (const QString& f : filesIn(bak_)) QFile::remove(bak_ + f);
    QFile::remove(logPath());
    const QString ajustes = home() + QStringLiteral("/quillon.Ajustes.INI");
    kvtest::writeFile(ajustes, "[Ajustes]\r\nServidoresBuscar=127.0.0.1\r\nEsperaBusqueda=100\r\nNivelZip=rapido\r\n");
    const auto r = run({QStringLiteral("B:NOCHE")}, 120000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(filesIn(bak_).isEmpty());
    const QStringList said = logMessages().filter(QStringLiteral("NivelZip"));
    ASSERT_EQ(said.size(), 1) << said.join(u'\n').toStdString();
    EXPECT_EQ(said[0], QStringLiteral("NivelZip=\"rapido\" en [Ajustes] de ") + ajustes +
                           QStringLiteral(": debe ser un número entero de 1 a 9: no se hace ninguna copia"));
}
