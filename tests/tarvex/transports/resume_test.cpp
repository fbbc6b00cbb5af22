// What a cut download leaves for the next run (resume.h): the record beside the temporary file
// read back only when it is whole, the Content-Range of a 206 weighed against the resume point,
// and nothing that an earlier run left trusted without proof (links, records of another download,
// a temporary file as long as the whole), with each delete in the log.

#include "qt_print.h"
#include "resume.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tarvex::resume::Record;

const QString kHash = QStringLiteral("754b2790459c05aadd7c6d010b3e81e7740dd88d8394ff8e5840eaa8265eb649");

Record sample()
{
    return Record{QStringLiteral("PROG.EXE.13.ZIP"), QStringLiteral("http://127.0.0.1:8080/upd/5.0_w/PROG.EXE.13.ZIP"),
                  "\"abc123\"", 3000, kHash};
}

TEST(ResumeRecord, OnlyAWholeRecordIsReadBack)
{
    const QByteArray good = tarvex::resume::format(sample());
    const std::optional<Record> back = tarvex::resume::parse(good);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->file, sample().file);
    EXPECT_EQ(back->source, sample().source);
    EXPECT_EQ(back->validator, sample().validator);
    EXPECT_EQ(back->total, 3000);
    EXPECT_EQ(back->sha256, kHash);
    Record noHash = sample();
    noHash.sha256.clear();
    EXPECT_TRUE(tarvex::resume::parse(tarvex::resume::format(noHash)));

    const struct {
        const char* why;
        QByteArray text;
    } refused[] = {
        {"empty", ""},
        {"no final line break", good.chopped(1)},
        {"another first line", QByteArray(good).replace("tarvex reanudar 1", "tarvex reanudar 2")},
        {"a line more", good + "otro=1\n"},
        {"a field missing", QByteArray(good).replace("sha256=" + kHash.toLatin1() + '\n', "")},
        {"fields in another order", QByteArray(good).replace("archivo=PROG.EXE.13.ZIP\norigen=", "origen=").replace(
                                        "validador=", "archivo=PROG.EXE.13.ZIP\nvalidador=")},
        {"a length of 0", QByteArray(good).replace("longitud=3000", "longitud=0")},
        {"a length that is no number", QByteArray(good).replace("longitud=3000", "longitud=3000x")},
        {"a length with a sign", QByteArray(good).replace("longitud=3000", "longitud=+3000")},
        {"an empty validator", QByteArray(good).replace("validador=\"abc123\"", "validador=")},
        {"a control character", QByteArray(good).replace("\"abc123\"", "\"abc\x1b" "123\"")},
        {"a short hash", QByteArray(good).replace(kHash.toLatin1(), "754b")},
        {"a hash that is no hex", QByteArray(good).replace(kHash.toLatin1(), QByteArray(64, 'z'))},
    };
    for (const auto& r : refused) EXPECT_FALSE(tarvex::resume::parse(r.text)) << r.why;
}

TEST(ResumeRecord, AContentRangeMustContinueTheFileToItsEnd)
{
    const struct {
        const char* value;
        bool fits;
    } cases[] = {
        {"bytes 1000-2999/3000", true},
        {" bytes 1000-2999/3000 ", true},
        {"bytes 1001-2999/3000", false},   // starts further on
        {"bytes 0-2999/3000", false},      // the whole file again
        {"bytes 1000-2998/3000", false},   // stops before the end
        {"bytes 1000-3999/4000", false},   // another length
        {"bytes +1000-2999/3000", false},  // a sign is no part of a byte position
        {"bytes 1000-+2999/3000", false},
        {"bytes 1000-2999/+3000", false},
        {"bytes 1000 - 2999 / 3000", true},
        {"bytes 0x3e8-2999/3000", false},
        {"bytes 1000-2999/*", false},
        {"bytes */3000", false},
        {"items 1000-2999/3000", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tarvex::resume::contentRangeProblem(c.value, 1000, 3000).isEmpty(), c.fits) << c.value;
    EXPECT_EQ(tarvex::resume::validatorOf("W/\"weak\"", "Sun, 13 Dec 2026 10:00:00 GMT"), "Sun, 13 Dec 2026 10:00:00 GMT")
        << "a weak ETag may not go into If-Range";
    EXPECT_EQ(tarvex::resume::validatorOf("\"strong\"", "Sun, 13 Dec 2026 10:00:00 GMT"), "\"strong\"");
    EXPECT_EQ(tarvex::resume::validatorOf("W/\"weak\"", ""), "");
}

// What a new download of the package does with what lies beside its temporary file.
class ResumePartial : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid() && outside.isValid());
        temp = dir.filePath(QStringLiteral("Temp.PROG.EXE.13.ZIP"));
        record = temp + QStringLiteral(".reanudar");
    }

    // begin() for the package; returns the resume point it chose.
    qint64 begin()
    {
        tarvex::Download d;
        d.file = QStringLiteral("PROG.EXE.13.ZIP");
        d.tempPath = temp;
        d.resumable = true;
        partial.begin(d, sample().source, kHash);
        return d.resumeFrom;
    }

    QTemporaryDir dir, outside;
    QString temp, record;
    QStringList lines;
    tarvex::resume::Partial partial{[this](const QString& line) { lines << line; }};
};

TEST_F(ResumePartial, NothingAnEarlierRunLeftIsTrustedWithoutProof)
{
    const QByteArray part(1200, 'p');
    const QString elsewhere = outside.filePath(QStringLiteral("ajeno"));
    const auto withRecord = [&](const Record& r) { kvtest::writeFile(record, tarvex::resume::format(r)); };
    const struct {
        const char* name;
        std::function<void()> leave;
        qint64 from;            // the resume point chosen
        bool tempStays, recordStays;
    } cases[] = {
        {"a temporary file and its record", [&] { kvtest::writeFile(temp, part); withRecord(sample()); }, 1200, true, true},
        {"a record of another address", [&] { kvtest::writeFile(temp, part); Record r = sample(); r.source += u'x'; withRecord(r); },
         0, false, false},
        {"a record with another hash", [&] { kvtest::writeFile(temp, part); Record r = sample(); r.sha256.clear(); withRecord(r); },
         0, false, false},
        {"a temporary file as long as the whole", [&] { kvtest::writeFile(temp, QByteArray(3000, 'p')); withRecord(sample()); },
         0, false, false},
        {"a record that does not parse", [&] { kvtest::writeFile(temp, part); kvtest::writeFile(record, "basura"); }, 0, false, false},
        {"no temporary file", [&] { withRecord(sample()); }, 0, false, false},
        {"no record", [&] { kvtest::writeFile(temp, part); }, 0, true, false},
        // Links are never followed, and never deleted here either (only regular files go).
        {"a record that is a link", [&] {
             kvtest::writeFile(temp, part);
             kvtest::writeFile(elsewhere, tarvex::resume::format(sample()));
             ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(record).constData()), 0);
         }, 0, true, true},
        {"a temporary file that is a link", [&] {
             kvtest::writeFile(elsewhere, part);
             ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(temp).constData()), 0);
             withRecord(sample());
         }, 0, true, false},
        // Nor is a second name of another file (a hard link) gone on from, or deleted.
        {"a temporary file that is a second name of another file", [&] {
             kvtest::writeFile(elsewhere, part);
             ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(temp).constData()), 0);
             withRecord(sample());
         }, 0, true, false},
        {"a record that is a second name of another file", [&] {
             kvtest::writeFile(temp, part);
             kvtest::writeFile(elsewhere, tarvex::resume::format(sample()));
             ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(record).constData()), 0);
         }, 0, true, true},
    };
    // A record of the program's own: a regular file with no other name.
    const auto ownRecord = [&] {
        struct stat st {};
        return ::lstat(QFile::encodeName(record).constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(temp);
        QFile::remove(record);
        QFile::remove(elsewhere);
        lines.clear();
        c.leave();
        const bool hadRecord = ownRecord();
        EXPECT_EQ(begin(), c.from);
        EXPECT_EQ(QFileInfo(temp).exists() || QFileInfo(temp).isSymLink(), c.tempStays);
        EXPECT_EQ(QFileInfo(record).exists() || QFileInfo(record).isSymLink(), c.recordStays);
        if (c.from > 0) {
            EXPECT_EQ(lines, QStringList{QStringLiteral("Reanudando PROG.EXE.13.ZIP desde 1200")});
        } else if (hadRecord) {
            // The refusal says why, and each file that goes is named.
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_TRUE(lines[0].startsWith(QStringLiteral("No se reanuda PROG.EXE.13.ZIP: "))) << lines[0].toStdString();
            EXPECT_TRUE(lines.contains(QStringLiteral("Borrando Temp.PROG.EXE.13.ZIP.reanudar")));
            EXPECT_EQ(lines.contains(QStringLiteral("Borrando Temp.PROG.EXE.13.ZIP")), !c.tempStays && QByteArray(c.name) != "no temporary file");
        }
        if (QFile::exists(elsewhere)) {
            EXPECT_TRUE(QFileInfo(elsewhere).isFile()) << "what a link points at is never touched";
            EXPECT_TRUE(kvtest::readFile(elsewhere) == part || kvtest::readFile(elsewhere) == tarvex::resume::format(sample()));
        }
    }
}

// A package's name holding "%1" (names are fetched as the list writes them) is logged as it is.
TEST_F(ResumePartial, TheNameIsLoggedAsItIs)
{
    tarvex::Download d;
    d.file = QStringLiteral("P%1.EXE.2.ZIP");
    d.tempPath = dir.filePath(QStringLiteral("Temp.P%1.EXE.2.ZIP"));
    d.resumable = true;
    Record r = sample();
    r.file = d.file;
    kvtest::writeFile(d.tempPath, QByteArray(1200, 'x'));
    kvtest::writeFile(tarvex::resume::recordPath(d.tempPath), tarvex::resume::format(r));
    partial.begin(d, r.source, kHash);
    EXPECT_EQ(d.resumeFrom, 1200);
    EXPECT_EQ(lines, QStringList{QStringLiteral("Reanudando P%1.EXE.2.ZIP desde 1200")});
}

TEST_F(ResumePartial, ACutDownloadIsKeptOnlyWhenTheServerSaidEnoughOfIt)
{
    const struct {
        const char* name;
        qint64 received;
        QByteArray validator;
        qint64 total;
        bool kept;
    } cases[] = {
        {"part of a file with a validator and a length", 1200, "\"abc123\"", 3000, true},
        {"nothing received", 0, "\"abc123\"", 3000, false},
        {"no validator", 1200, "", 3000, false},
        {"no length", 1200, "\"abc123\"", 0, false},
        {"all of it", 3000, "\"abc123\"", 3000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(temp);
        QFile::remove(record);
        partial.clearKept();
        ASSERT_EQ(begin(), 0);
        partial.bodyStarts(0, c.validator, c.total);
        kvtest::writeFile(temp, QByteArray(c.received, 'p'));
        partial.cut();
        EXPECT_EQ(QFile::exists(temp), c.kept);
        EXPECT_EQ(QFile::exists(record), c.kept);
        EXPECT_EQ(partial.kept().size(), c.kept ? 2 : 0);
        if (c.kept) {
            const auto r = tarvex::resume::parse(kvtest::readFile(record));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->validator, c.validator);
            EXPECT_EQ(r->total, c.total);
            EXPECT_EQ(r->sha256, kHash);
            // The next download goes on from there.
            EXPECT_EQ(begin(), c.received);
            partial.end();
            EXPECT_FALSE(QFile::exists(record)) << "the record goes with the end of the download";
        }
    }
}

// A download that went on from an earlier run is whole only at the length the server gave for the
// whole file: shorter or longer, it is refused (this is all that proves it whole when the list
// gives no hash).
TEST_F(ResumePartial, AResumedFileIsWholeOnlyAtTheLengthTheServerGave)
{
    const struct {
        qint64 size;   // what the file holds when the body has ended
        const char* problem;
    } cases[] = {
        {3000, ""},
        {2999, "tiene 2999 bytes y el servidor dio 3000"},
        {3001, "tiene 3001 bytes y el servidor dio 3000"},
        {1200, "tiene 1200 bytes y el servidor dio 3000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        kvtest::writeFile(temp, QByteArray(1200, 'p'));
        kvtest::writeFile(record, tarvex::resume::format(sample()));
        ASSERT_EQ(begin(), 1200);
        partial.bodyStarts(1200, sample().validator, 3000);
        kvtest::writeFile(temp, QByteArray(c.size, 'p'));
        EXPECT_EQ(partial.lengthProblem(), QString::fromUtf8(c.problem));
        partial.end();
    }
}

}  // namespace
