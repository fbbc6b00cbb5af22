// Files that belong together (the volumes of a split archive): finding them in order, copying
// or moving them all or nothing; the journal of temporary files and what the next run removes;
// a stop request in the middle of a copy.

#include "filecopy.h"
#include "files_fixture.h"
#include "mArchFunc.h"
#include "stop.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace quillon;
using filestest::ScratchTest;

using FilesVolumes = ScratchTest;

TEST_F(FilesVolumes, VolumesComeInVolumeOrderAndNothingElse)
{
    QDir().mkpath(path(QStringLiteral("bak")));
    const QString base = path(QStringLiteral("bak/Ventas20261206_1805"));
    // Written out of order, with names that only look alike.
    for (const QString& name : {QStringLiteral(".r10"), QStringLiteral(".s00"), QStringLiteral(".r00"), QStringLiteral(".rar"),
                                QStringLiteral(".r02"), QStringLiteral(".R01"), QStringLiteral(".part10.rar"),
                                QStringLiteral(".part2.rar"), QStringLiteral(".part1.rar"), QStringLiteral(".zip"),
                                QStringLiteral(".r0"), QStringLiteral(".rarx"), QStringLiteral(".part.rar"), QStringLiteral("")})
        kvtest::writeFile(base + name, "x");
    kvtest::writeFile(path(QStringLiteral("bak/Ventas20261206_18051.rar")), "otro");
    kvtest::writeFile(path(QStringLiteral("bak/Otra.rar")), "otra");
    QDir().mkpath(base + QStringLiteral(".r03"));  // a folder is no volume

    QStringList expected;
    for (const QString& name : {QStringLiteral(".rar"), QStringLiteral(".r00"), QStringLiteral(".R01"), QStringLiteral(".r02"),
                                QStringLiteral(".r10"), QStringLiteral(".s00"), QStringLiteral(".part1.rar"),
                                QStringLiteral(".part2.rar"), QStringLiteral(".part10.rar")})
        expected << base + name;
    EXPECT_EQ(Arch_Vol(base), expected);
    EXPECT_TRUE(Arch_Vol(path(QStringLiteral("bak/Nada"))).isEmpty());
}

TEST_F(FilesVolumes, ASetIsCopiedOrMovedAllOrNothing)
{
    kvtest::RecordingSinks sinks;
    QDir().mkpath(path(QStringLiteral("bak")));
    QDir().mkpath(path(QStringLiteral("copias")));
    const QString base = path(QStringLiteral("bak/V"));
    const QStringList endings{QStringLiteral(".rar"), QStringLiteral(".r00"), QStringLiteral(".r01")};
    QStringList sources, destinations;
    for (int i = 0; i < 3; ++i) {
        sources << base + endings[i];
        destinations << path(QStringLiteral("copias/Ventas")) + endings[i];
        kvtest::writeFile(sources[i], filestest::backupLike(200000 + i, quint32(i)));
    }
    // The previous copy: a longer set, and a file of somebody else's beside it.
    for (const QString& e : {QStringLiteral(".rar"), QStringLiteral(".r00"), QStringLiteral(".r01"), QStringLiteral(".r02")})
        kvtest::writeFile(path(QStringLiteral("copias/Ventas")) + e, "copia anterior");
    kvtest::writeFile(path(QStringLiteral("copias/Ventas.txt")), "nota");

    // A source that cannot be read half-way through the set: nothing at the destination changes.
    QStringList broken = sources;
    broken[2] = path(QStringLiteral("bak/no-existe.r01"));
    EXPECT_FALSE(Arch_Cop(broken, destinations, path(QStringLiteral("copias/Ventas")), &sinks, &sinks));
    ASSERT_EQ(sinks.messages.size(), 1);
    EXPECT_TRUE(sinks.messages[0].contains(QStringLiteral("Origen: ") + broken[2])) << sinks.messages[0].toStdString();
    for (const QString& e : {QStringLiteral(".rar"), QStringLiteral(".r00"), QStringLiteral(".r01"), QStringLiteral(".r02")})
        EXPECT_EQ(kvtest::readFile(path(QStringLiteral("copias/Ventas")) + e), QByteArray("copia anterior"));
    EXPECT_TRUE(QDir(path(QStringLiteral("copias"))).entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty());

    // The whole set goes; the volume the new set does not have goes too; the note stays.
    ASSERT_TRUE(Arch_Cop(sources, destinations, path(QStringLiteral("copias/Ventas")), &sinks, &sinks));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(kvtest::readFile(destinations[i]) == kvtest::readFile(sources[i]));
    EXPECT_EQ(QDir(path(QStringLiteral("copias"))).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("Ventas.r00"), QStringLiteral("Ventas.r01"), QStringLiteral("Ventas.rar"),
                           QStringLiteral("Ventas.txt")}));

    // A move leaves no source behind, and its destination set is whole.
    QList<QByteArray> data;
    for (const QString& s : sources) data << kvtest::readFile(s);
    QStringList moved;
    for (const QString& e : endings) moved << path(QStringLiteral("otra/Ventas")) + e;
    ASSERT_TRUE(Arch_Mov(sources, moved, path(QStringLiteral("otra/Ventas")), &sinks, &sinks));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(QFileInfo::exists(sources[i]));
        EXPECT_TRUE(kvtest::readFile(moved[i]) == data[i]);
    }
    EXPECT_EQ(sinks.messages.size(), 1);
}

TEST_F(FilesVolumes, TheNextRunRemovesWhatTheJournalNamesAndNothingElse)
{
    const QString journal = path(QStringLiteral("quillon.TMP"));
    fileio::setPartJournal(journal);
    QDir().mkpath(path(QStringLiteral("bak")));
    // A folder name with a line break cannot make a line of the journal of its own.
    const QString odd = path(QStringLiteral("bak/x\n")) + path(QStringLiteral("bak/victima"));
    QDir().mkpath(QFileInfo(odd).absolutePath());
    kvtest::writeFile(path(QStringLiteral("bak/x")), "no es temporal");
    kvtest::writeFile(path(QStringLiteral("bak/victima.zip.aaaaaa.part")), "no es temporal");

    QString why;
    const QString zipPart = fileio::createPartFile(path(QStringLiteral("bak/Ventas.zip")), &why);
    const QString copyPart = fileio::createPartFile(path(QStringLiteral("bak/Compras.zip")), &why);
    const QString oddPart = fileio::createPartFile(odd + QStringLiteral(".zip"), &why);
    ASSERT_FALSE(zipPart.isEmpty());
    ASSERT_FALSE(oddPart.isEmpty()) << why.toStdString();
    kvtest::writeFile(zipPart + QStringLiteral(".Ab3dE9"), "lo que el zip escribía");  // the zip library's own
    kvtest::writeFile(zipPart + QStringLiteral(".Ab3dE"), "ajeno");
    ASSERT_TRUE(QFile::rename(copyPart, path(QStringLiteral("bak/Compras.zip"))));  // put in place: gone from view
    const QStringList others{path(QStringLiteral("bak/x")), path(QStringLiteral("bak/victima.zip.aaaaaa.part")),
                             zipPart + QStringLiteral(".Ab3dE"), path(QStringLiteral("bak/Compras.zip"))};

    fileio::setPartJournal(QString());
    EXPECT_TRUE(fileio::cleanPartFiles().isEmpty()) << "without a journal nothing is touched";
    fileio::setPartJournal(journal);
    QStringList removed = fileio::cleanPartFiles();
    removed.sort();
    QStringList expected{zipPart, zipPart + QStringLiteral(".Ab3dE9"), oddPart};
    expected.sort();
    EXPECT_EQ(removed, expected);
    for (const QString& o : others) EXPECT_TRUE(QFileInfo::exists(o)) << o.toStdString();
    EXPECT_EQ(QFileInfo(journal).size(), 0);
    EXPECT_TRUE(fileio::cleanPartFiles().isEmpty());
    fileio::setPartJournal(QString());
}

TEST_F(FilesVolumes, AStopRequestEndsACopyAndLeavesNothingBehind)
{
    kvtest::RecordingSinks sinks;
    const QString source = path(QStringLiteral("grande.zip"));
    kvtest::writeFile(source, filestest::backupLike(8 * 1024 * 1024));
    kv::requestStop(0);
    EXPECT_FALSE(Arch_Cop(source, path(QStringLiteral("copias/grande.zip")), &sinks, &sinks));
    kv::clearStop();
    ASSERT_EQ(sinks.messages.size(), 1);
    EXPECT_TRUE(sinks.messages[0].contains(QStringLiteral("Motivo: ")));
    EXPECT_EQ(tree(), (QStringList{QStringLiteral("copias"), QStringLiteral("grande.zip")}));
    EXPECT_TRUE(Arch_Cop(source, path(QStringLiteral("copias/grande.zip")), &sinks, &sinks));
}
