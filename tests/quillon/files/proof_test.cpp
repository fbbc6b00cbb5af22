// Every file the run keeps is proven, whoever made it: the zip step's archive must hold the
// entry it was asked for, the external archiver's output must pass its own test, and a copy
// must read back from the disk with the hash of its source.

#include "compress.h"
#include "file_sha256.h"
#include "files_fixture.h"
#include "mArchFunc.h"

#include <QDir>
#include <QFileInfo>

using namespace quillon;
using filestest::ScratchTest;

namespace {

// An archiver that really archives (gzip) and really tests; or one that writes 100 bytes of
// junk and says it did fine. "a <archive> <file>" and "t <archive>".
const QByteArray kGoodArchiver =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  a) gzip -c -- \"$3\" > \"$2\" ;;\n"
    "  t) gzip -t < \"$2\" ;;\n"
    "  *) exit 9 ;;\n"
    "esac\n";
const QByteArray kJunkArchiver =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  a) head -c 100 /dev/urandom > \"$2\" ;;\n"
    "  t) gzip -t < \"$2\" 2>/dev/null ;;\n"
    "  *) exit 9 ;;\n"
    "esac\n";
// Writes an empty archive and passes its own test.
const QByteArray kEmptyArchiver = "#!/bin/sh\n[ \"$1\" = a ] && : > \"$2\"\nexit 0\n";

}  // namespace

class FilesProof : public ScratchTest {
protected:
    kvtest::RecordingSinks sinks_;
    CompressContext ctx_;
    QString backup_;
    void SetUp() override
    {
        ctx_.status = &sinks_;
        ctx_.messages = &sinks_;
        ctx_.winRarParams = QStringLiteral("a");
        QDir().mkpath(path(QStringLiteral("bak")));
        backup_ = path(QStringLiteral("bak/Ventas20261206_180500"));
        kvtest::writeFile(backup_, filestest::backupLike(300000));
    }
};

// The zip step proves the archive holds the entry it was asked for. A name that is not there
// but reads as a pattern ("?" in a database's name) matches another database's file: the
// archive made of it is not this backup, fails the step and goes.
TEST_F(FilesProof, TheZipArchiveMustHoldTheEntryAskedFor)
{
    const QString pattern = path(QStringLiteral("bak/Ven?as20261206_180500"));
    QString archive;
    bool ok = true;
    Exe_ZipDB(pattern, archive, ok, ctx_);
    EXPECT_FALSE(ok);
    ASSERT_EQ(sinks_.messages.size(), 1);
    EXPECT_TRUE(sinks_.messages[0].startsWith(QStringLiteral("Exe_ZipDB: El archivo zip no contiene Ven?as20261206_180500 (8)")))
        << sinks_.messages[0].toStdString();
    EXPECT_FALSE(QFileInfo::exists(archive)) << archive.toStdString();
    EXPECT_EQ(tree(), (QStringList{"bak", "bak/Ventas20261206_180500"}));
}

// The external archiver's output is tested before anything relies on it: an archive that
// fails the archiver's own test, or an empty one, is removed and the backup file stays.
TEST_F(FilesProof, TheArchiversOutputIsTested)
{
    struct Case {
        const char* what;
        QByteArray script;
        bool ok;
        QString message;  // the start of the message
    } cases[] = {
        {"a good archive", kGoodArchiver, true, {}},
        {"100 bytes of junk", kJunkArchiver, false,
         QStringLiteral("Exe_RARDB: La prueba del archivo comprimido (t) terminó con error (1)")},
        {"an empty archive", kEmptyArchiver, false, QStringLiteral("Exe_RARDB: El compresor dejó vacío el archivo ")},
    };
    const QByteArray original = kvtest::readFile(backup_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sinks_ = {};
        const QString program = path(QStringLiteral("archivador.sh"));
        filestest::writeScript(program, c.script);
        ctx_.winRarPath = program;
        QString archive;
        QStringList volumes;
        bool ok = true;
        Exe_RARDB(backup_, archive, ok, ctx_, &volumes);
        EXPECT_EQ(ok, c.ok) << sinks_.messages.join(u'\n').toStdString();
        EXPECT_EQ(kvtest::readFile(backup_), original) << "the backup file is never touched";
        if (c.ok) {
            EXPECT_EQ(volumes, QStringList{backup_ + QStringLiteral(".rar")});
            EXPECT_TRUE(sinks_.messages.isEmpty());
            EXPECT_TRUE(sinks_.status.contains(QStringLiteral("Probando: ") + program + QStringLiteral(" t ") + archive))
                << sinks_.status.join(u'\n').toStdString();
            QFile::remove(archive);
        } else {
            ASSERT_EQ(sinks_.messages.size(), 1);
            EXPECT_TRUE(sinks_.messages[0].startsWith(c.message)) << sinks_.messages[0].toStdString();
            EXPECT_TRUE(volumes.isEmpty());
            EXPECT_FALSE(QFileInfo::exists(backup_ + QStringLiteral(".rar"))) << "what failed the test is removed";
            EXPECT_TRUE(sinks_.status.contains(QStringLiteral("Borrado el archivo comprimido que no pasó la prueba: ") + backup_ +
                                               QStringLiteral(".rar")));
        }
    }
}

// A copy is read back from the disk before it replaces the previous one: one that does not
// read back as its source is removed, and the previous copy stays. The same for each volume of
// a set, all or nothing.
TEST_F(FilesProof, ACopyThatDoesNotReadBackAsItsSourceIsRemoved)
{
    const QString source = backup_;
    const QString hash = kv::fileSha256(source);
    const QString destination = path(QStringLiteral("copias/Ventas.bak"));
    QDir().mkpath(path(QStringLiteral("copias")));
    kvtest::writeFile(destination, "copia anterior");

    // The source's hash as it was read when the archive was proven; the file changed since.
    const QString stale = kv::sha256Hex(QByteArrayView("otro contenido"));
    EXPECT_FALSE(Arch_Cop(source, destination, &sinks_, &sinks_, stale));
    ASSERT_EQ(sinks_.messages.size(), 1);
    EXPECT_TRUE(sinks_.messages[0].contains(QStringLiteral("la copia leída de nuevo no coincide con el original (sha256 esperado ") +
                                            stale + QStringLiteral(", leído ") + hash + QLatin1Char(')')))
        << sinks_.messages[0].toStdString();
    EXPECT_EQ(kvtest::readFile(destination), QByteArray("copia anterior"));
    EXPECT_EQ(QDir(path(QStringLiteral("copias"))).entryList(QDir::Files), QStringList{QStringLiteral("Ventas.bak")});

    const QStringList sources{source, path(QStringLiteral("bak/segundo"))};
    kvtest::writeFile(sources[1], "segundo volumen");
    const QStringList destinations{destination, path(QStringLiteral("copias/Ventas.r00"))};
    EXPECT_FALSE(Arch_Cop(sources, destinations, QString(), &sinks_, &sinks_, {hash, stale}));
    EXPECT_EQ(kvtest::readFile(destination), QByteArray("copia anterior")) << "all or nothing";
    EXPECT_FALSE(QFileInfo::exists(destinations[1]));

    sinks_ = {};
    EXPECT_TRUE(Arch_Cop(source, destination, &sinks_, &sinks_, hash)) << sinks_.messages.join(u'\n').toStdString();
    EXPECT_EQ(kv::fileSha256(destination), hash);
    EXPECT_TRUE(Arch_Cop(sources, destinations, QString(), &sinks_, &sinks_, {hash, kv::fileSha256(sources[1])}));
    EXPECT_EQ(kvtest::readFile(destinations[1]), QByteArray("segundo volumen"));
    EXPECT_EQ(QDir(path(QStringLiteral("copias"))).entryList(QDir::Files),
              (QStringList{QStringLiteral("Ventas.bak"), QStringLiteral("Ventas.r00")}));
}
