// The restore drill against the TDS peer, with the real FreeTDS client: it never touches a
// database it did not make. A scratch name a database already has is never taken (the random
// part of the name comes from a seam the test sets); a restore the server refuses because the
// name is taken (1801) drops nothing; no drill starts while an earlier scratch copy is still
// noted, or while its journal cannot be read or written.

#include "error.h"
#include "peer_process.h"
#include "qt_print.h"
#include "sql/sqlserver.h"
#include "test_util.h"
#include "verificacion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quillon;

namespace {

QString scratchName(quint64 digits) { return QStringLiteral("QuillonPrueba_%1").arg(digits, 16, 16, QLatin1Char('0')); }

class Drill : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("datos")));
        peer = kvtest::PeerProcess::python(
            QStringLiteral("tds_peer.py"),
            {QStringLiteral("--login"), QStringLiteral("sa:Clave.9"), QStringLiteral("--database"), QStringLiteral("Ventas"),
             QStringLiteral("--database"), scratchName(1), QStringLiteral("--hidden-database"), scratchName(3),
             QStringLiteral("--data-dir"), folder.filePath(QStringLiteral("datos")), QStringLiteral("--verbose")});
        sql = createSqlServer(SqlOptions{});
        sql->Connect(QStringLiteral("127.0.0.1,%1").arg(peer->port()), QStringLiteral("sa"), QStringLiteral("Clave.9"));
        backup = folder.filePath(QStringLiteral("Ventas20261206_023000"));
        sql->SetBackup(BackupRequest{QStringLiteral("BackUp_Ventas20261206_023000"), QStringLiteral("Ventas"), backup, 10, true});
        sql->SQLBackup();
        ctx.sql = sql.get();
        ctx.status = &sinks;
        ctx.messages = &sinks;
        ctx.server = QStringLiteral("127.0.0.1,%1").arg(peer->port());
        ctx.journalPath = folder.filePath(QStringLiteral("quillon.TMPBD"));
    }
    void TearDown() override { setScratchRandom({}); }

    // The peer's lines about a database: what it restored, checked, dropped or refused to drop.
    QStringList toldAbout(const QString& name)
    {
        QCoreApplication::processEvents();
        QStringList out;
        static const QRegularExpression step(QStringLiteral("^(RESTORE|CHECKDB|DROPPED|DROP REFUSED) "));
        for (const QString& line : peer->errors().split(u'\n'))
            if (step.match(line).hasMatch() && line.contains(name)) out << line.section(u' ', 0, line.startsWith(QStringLiteral("DROP REFUSED")) ? 2 : 1);
        return out;
    }
    // Gives the scratch names' random parts in this order.
    static void digits(QList<quint64> next)
    {
        setScratchRandom([next]() mutable { return next.isEmpty() ? quint64(0xffff) : next.takeFirst(); });
    }

    QTemporaryDir folder;
    std::unique_ptr<kvtest::PeerProcess> peer;
    std::unique_ptr<SqlServer> sql;
    kvtest::RecordingSinks sinks;
    VerifContext ctx;
    QString backup;
};

}  // namespace

// The first name drawn is a database of the server: the drill takes the next one, and never
// restores over, checks or drops the one that was there.
TEST_F(Drill, ANameTheServerHasIsNeverTaken)
{
    digits({1, 2});
    QString whyNot;
    EXPECT_TRUE(Bak_Prb(ctx, QStringLiteral("Ventas"), backup, &whyNot)) << whyNot.toStdString();
    EXPECT_TRUE(toldAbout(scratchName(1)).isEmpty()) << toldAbout(scratchName(1)).join(u'\n').toStdString();
    EXPECT_EQ(toldAbout(scratchName(2)), (QStringList{QStringLiteral("RESTORE ") + scratchName(2), QStringLiteral("CHECKDB ") + scratchName(2),
                                                      QStringLiteral("DROPPED ") + scratchName(2)}));
    EXPECT_TRUE(sql->Databases().contains(scratchName(1)));
    EXPECT_FALSE(QFileInfo::exists(ctx.journalPath));
    EXPECT_TRUE(sinks.messages.isEmpty()) << sinks.messages.join(u'\n').toStdString();
}

// A name no list showed but the server has (a database the login cannot see): the restore is
// refused with 1801, nothing was restored, and nothing is dropped; the name leaves the journal.
TEST_F(Drill, ARestoreRefusedBecauseTheNameIsTakenDropsNothing)
{
    digits({3});
    QString whyNot;
    const kv::AppError e = [&] {
        try {
            Bak_Prb(ctx, QStringLiteral("Ventas"), backup, &whyNot);
        } catch (const kv::AppError& error) {
            return error;
        }
        ADD_FAILURE() << "the drill must fail";
        return kv::AppError(0, QString());
    }();
    EXPECT_EQ(e.number(), 1801);
    EXPECT_TRUE(e.text().startsWith(QStringLiteral("Restauración de prueba de Ventas fallida tras "))) << e.text().toStdString();
    EXPECT_TRUE(e.text().contains(QStringLiteral("Database '") + scratchName(3) + QStringLiteral("' already exists"))) << e.text().toStdString();
    EXPECT_EQ(toldAbout(scratchName(3)), QStringList{QStringLiteral("RESTORE ") + scratchName(3)}) << "never dropped";
    EXPECT_TRUE(sinks.status.contains(QStringLiteral("La base ") + scratchName(3) +
                                      QStringLiteral(" ya estaba en el servidor: la restauración de prueba no la creó, y no se toca")))
        << sinks.status.join(u'\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(ctx.journalPath));
}

// No drill starts, and nothing but lists is asked of the server, while an earlier scratch copy
// is still noted for this server, or while the journal is not a file the program can use.
TEST_F(Drill, NoDrillWhileAnEarlierCopyIsNotedOrTheJournalCannotBeUsed)
{
    const QString other = folder.filePath(QStringLiteral("otro"));
    kvtest::writeFile(other, "otro\n");
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* says;
    } cases[] = {
        {"an earlier copy noted", [&] { kvtest::writeFile(ctx.journalPath, ctx.server.toUtf8() + "\t" + scratchName(9).toUtf8() + "\n"); },
         "la base de prueba QuillonPrueba_0000000000000009 de una restauración anterior sigue en el servidor"},
        {"a link", [&] { QFile::link(other, ctx.journalPath); }, "es un enlace simbólico"},
        {"a FIFO", [&] { ::mkfifo(QFile::encodeName(ctx.journalPath).constData(), 0600); }, "es una tubería (FIFO)"},
        {"a folder", [&] { QDir().mkpath(ctx.journalPath); }, "es una carpeta"},
        {"a full journal (of another server)",
         [&] {
             QByteArray lines;
             while (lines.size() < 64 * 1024 - 40) lines += "otro%2C1433\t" + scratchName(7).toUtf8() + "\n";
             kvtest::writeFile(ctx.journalPath, lines);
         },
         "no se puede anotar la base de prueba en "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(ctx.journalPath);
        QDir(ctx.journalPath).removeRecursively();
        c.plant();
        digits({5});
        QString whyNot;
        EXPECT_FALSE(Bak_Prb(ctx, QStringLiteral("Ventas"), backup, &whyNot));
        EXPECT_TRUE(whyNot.contains(QString::fromUtf8(c.says))) << whyNot.toStdString();
        EXPECT_TRUE(toldAbout(QStringLiteral("QuillonPrueba_")).isEmpty()) << toldAbout(QStringLiteral("QuillonPrueba_")).join(u'\n').toStdString();
        EXPECT_EQ(kvtest::readFile(other), QByteArray("otro\n"));
    }
    EXPECT_FALSE(isScratchName(scratchName(5) + QLatin1Char('\n'))) << "the whole name, to its very end";
    EXPECT_TRUE(isScratchName(scratchName(5)));
}
