// The run history: one line per append, never rewritten, read back per configuration, rotated
// past 10 MiB; lines it cannot read are skipped, not fatal; a write cut short leaves nothing
// behind; nothing at its names (a link, a FIFO, a folder, a file too large) hangs it, is written
// through or is rotated over a good file.

#include "error.h"
#include "file_faults.h"
#include "historial.h"
#include "metricas.h"
#include "ownfile.h"
#include "qt_print.h"
#include "test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillon;

namespace {

Registro record(const QString& cfg, const QString& base, bool ok, const QDateTime& fin)
{
    Registro r;
    r.cfg = cfg;
    r.base = base;
    r.inicio = fin.addSecs(-60);
    r.fin = fin;
    r.ok = ok;
    r.verificacion = Verificacion::Restauracion;
    if (ok) {
        r.archivo = QStringLiteral("/bak/") + base + QStringLiteral("20261206_023000.zip");
        r.bytes = 1234;
        r.sha256 = QString(64, QLatin1Char('a'));
    } else {
        r.error = QStringLiteral("línea 1\nlínea \"2\"");
    }
    return r;
}

// The bytes of a regular file; what is there instead, for anything else (a FIFO is never opened).
QByteArray regular(const QString& path)
{
    const QString there = kv::whatIsAt(path);
    return there.isEmpty() ? kvtest::readFile(path) : there.toUtf8();
}

}  // namespace

TEST(QuillonHistorial, AppendsReadsBackAndRotates)
{
    QTemporaryDir dir;
    const Historial h(dir.filePath(QStringLiteral("quillon.Historial.jsonl")));
    const QDateTime t(QDate(2026, 12, 6), QTime(2, 31, 12), QTimeZone(3600));
    h.append(record(QStringLiteral("Noche"), QStringLiteral("Ventas"), true, t));
    h.append(record(QStringLiteral("NOCHE"), QStringLiteral("Ventas"), false, t.addDays(1)));
    h.append(record(QStringLiteral("Mensual"), QStringLiteral("Ventas"), true, t.addDays(2)));

    const QByteArray text = kvtest::readFile(h.path());
    EXPECT_EQ(text.count('\n'), 3) << "one line each, a text with line breaks escaped";
    EXPECT_TRUE(text.startsWith("{\"archivo\":\"/bak/Ventas20261206_023000.zip\",\"archivo_id\":null,\"archivo_real\":null,"
                                "\"base\":\"Ventas\",\"bytes\":1234,"))
        << text.left(120).constData();
    EXPECT_TRUE(text.contains("\"fin\":\"2026-12-06T02:31:12+01:00\""));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(h.path()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const QList<Registro> noche = h.of(QStringLiteral("noche"));
    ASSERT_EQ(noche.size(), 2);
    EXPECT_TRUE(noche[0].ok);
    EXPECT_EQ(noche[0].fin, t);
    EXPECT_EQ(noche[0].verificacion, Verificacion::Restauracion);
    EXPECT_FALSE(noche[1].ok);
    EXPECT_EQ(noche[1].error, QStringLiteral("línea 1\nlínea \"2\""));
    EXPECT_EQ(noche[1].bytes, -1);
    EXPECT_EQ(h.lastProven(QStringLiteral("NOCHE")).value(QStringLiteral("Ventas")).fin, t) << "the failed night does not count";

    // A line cut by a crash, and one written by hand, are skipped.
    QFile f(h.path());
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("{\"cfg\":\"Noche\",\"base\":\"Ven\n[no es json]\n");
    f.close();
    EXPECT_EQ(h.read().size(), 3);

    // Past 10 MiB the file becomes .1.jsonl (the one before is dropped) and a new one starts;
    // the records of both are read.
    QFile big(h.path());
    ASSERT_TRUE(big.open(QIODevice::Append));
    const QByteArray filler = QByteArray(1023, ' ') + '\n';
    while (big.size() < Historial::kRotateBytes) big.write(filler);
    big.close();
    const QByteArray before = kvtest::readFile(h.path());
    h.append(record(QStringLiteral("Noche"), QStringLiteral("Compras"), true, t.addDays(3)));
    EXPECT_EQ(kvtest::readFile(h.rotatedPath()), before) << "rotated whole, never rewritten";
    EXPECT_EQ(h.rotatedPath(), dir.filePath(QStringLiteral("quillon.Historial.1.jsonl")));
    EXPECT_EQ(kvtest::readFile(h.path()).count('\n'), 1);
    EXPECT_EQ(h.of(QStringLiteral("Noche")).size(), 3);
    EXPECT_EQ(h.lastProven(QStringLiteral("Noche")).keys(), (QStringList{QStringLiteral("Compras"), QStringLiteral("Ventas")}));
}

// Beside each path as written, what the file is: its resolved path and its device and inode,
// read back as written; a path through a link to the folder names the same file.
TEST(QuillonHistorial, FilesAreRecordedByWhatTheyAre)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("bak")));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("bak")), dir.filePath(QStringLiteral("enlace"))));
    const QString real = dir.filePath(QStringLiteral("bak/Ventas20261206_023000.zip"));
    kvtest::writeFile(real, "zip");
    const QDateTime t(QDate(2026, 12, 6), QTime(2, 31, 12), QTimeZone(3600));
    Registro r = record(QStringLiteral("Noche"), QStringLiteral("Ventas"), true, t);
    r.archivo = dir.filePath(QStringLiteral("enlace/Ventas20261206_023000.zip"));
    r.volumenes = {r.archivo, dir.filePath(QStringLiteral("enlace/no-esta.r00"))};
    r.copia = dir.filePath(QStringLiteral("copias/Ventas.zip"));
    r.identify();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(real).constData(), &st), 0);
    const QString id = QStringLiteral("%1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
    EXPECT_EQ(r.archivoId.id, id);
    EXPECT_EQ(r.archivoId.real, QFileInfo(real).canonicalFilePath());
    EXPECT_EQ(r.volumenesId.value(0).id, id);
    EXPECT_FALSE(r.volumenesId.value(1).known()) << "a file that is not there has no identity";
    EXPECT_FALSE(r.copiaId.known());

    const Historial h(dir.filePath(QStringLiteral("quillon.Historial.jsonl")));
    h.append(r);
    const QList<Registro> back = h.read();
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back[0].archivo, r.archivo) << "the path as the job spells it";
    EXPECT_EQ(back[0].archivoId.id, id);
    EXPECT_EQ(back[0].archivoId.real, r.archivoId.real);
    ASSERT_EQ(back[0].volumenesId.size(), 2);
    EXPECT_EQ(back[0].volumenesId[0].real, r.archivoId.real);
    EXPECT_FALSE(back[0].volumenesId[1].known());
    EXPECT_FALSE(back[0].copiaId.known());
}

// A write cut short (here a file-size limit, as a disk that fills up) is taken back whole, so
// the file is as it was; a last line cut by a crash stays a line of its own, and a record an
// older version glued onto one is still read; what cannot be read is told, with its line.
TEST(QuillonHistorial, ACutLineNeverSpoilsAnother)
{
    QTemporaryDir dir;
    const Historial h(dir.filePath(QStringLiteral("quillon.Historial.jsonl")));
    const QDateTime t(QDate(2026, 12, 6), QTime(2, 31, 12), QTimeZone(3600));
    h.append(record(QStringLiteral("Noche"), QStringLiteral("Ventas"), true, t));
    const QByteArray before = kvtest::readFile(h.path());
    {
        kvtest::FileSizeLimit limit(rlim_t(before.size() + 40));
        try {
            h.append(record(QStringLiteral("Noche"), QStringLiteral("Compras"), true, t.addDays(1)));
            ADD_FAILURE() << "a write cut short must fail";
        } catch (const kv::AppError& e) {
            EXPECT_TRUE(e.text().startsWith(QStringLiteral("No se pudo escribir el historial "))) << e.text().toStdString();
        }
    }
    EXPECT_EQ(kvtest::readFile(h.path()), before) << "what the short write left is taken back";

    // A crash in the middle of a write (nothing could take it back), and an older version's
    // record glued onto it.
    const QByteArray whole = record(QStringLiteral("Noche"), QStringLiteral("Nominas"), true, t.addDays(2)).toJsonLine();
    QFile f(h.path());
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("{\"archivo\":\"/bak/Perdida20261207_0230" + whole + "\n{\"archivo\":\"/bak/Cortada2026");
    f.close();
    h.append(record(QStringLiteral("Noche"), QStringLiteral("Compras"), true, t.addDays(3)));
    EXPECT_TRUE(kvtest::readFile(h.path()).endsWith("{\"archivo\":\"/bak/Cortada2026\n" +
                                                    record(QStringLiteral("Noche"), QStringLiteral("Compras"), true, t.addDays(3)).toJsonLine() +
                                                    "\n"))
        << "the new record starts a line of its own: " << kvtest::readFile(h.path()).right(700).constData();
    QStringList bases;
    QList<LineaIlegible> bad;
    const Lectura reading = h.forEach([&](const Registro& r) { bases << r.base; }, [&](const LineaIlegible& l) { bad << l; });
    EXPECT_TRUE(reading.complete) << reading.why.toStdString();
    EXPECT_EQ(bases, (QStringList{QStringLiteral("Ventas"), QStringLiteral("Nominas"), QStringLiteral("Compras")}));
    ASSERT_EQ(bad.size(), 2);
    EXPECT_EQ(bad[0].number, 2);
    EXPECT_EQ(bad[0].text, QByteArray("{\"archivo\":\"/bak/Perdida20261207_0230"));
    EXPECT_EQ(bad[1].number, 3);
    EXPECT_EQ(bad[1].text, QByteArray("{\"archivo\":\"/bak/Cortada2026"));
    EXPECT_EQ(bad[1].file, h.path());
}

// Whatever is at the history's names, nothing hangs and nothing is written through or over:
// a link and a FIFO are refused at once, and make the history unreadable (the purge then stops);
// a folder at the rotated name leaves the line appended to the current file, saying so; a file
// past the read limit is neither read, nor rotated over a good rotated file, nor written to.
TEST(QuillonHistorial, NothingAtItsNamesHangsItOrIsWrittenThrough)
{
    const QDateTime t(QDate(2026, 12, 6), QTime(2, 31, 12), QTimeZone(3600));
    const Registro line = record(QStringLiteral("Noche"), QStringLiteral("Ventas"), true, t);
    auto sized = [](const QString& path, qint64 size) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
    };
    struct Case {
        const char* what;
        std::function<void(const Historial&)> plant;
        const char* readSays;    // why the history cannot be read whole
        const char* appendSays;  // why the line is not written; nullptr: it is
        const char* rotationSays;
    } cases[] = {
        {"a link to another file", [](const Historial& h) { QFile::link(h.path() + QStringLiteral(".otro"), h.path()); },
         "es un enlace simbólico", "es un enlace simbólico", nullptr},
        {"a FIFO", [](const Historial& h) { ::mkfifo(QFile::encodeName(h.path()).constData(), 0600); }, "es una tubería (FIFO)",
         "es una tubería (FIFO)", nullptr},
        {"a FIFO at the rotated name", [](const Historial& h) { ::mkfifo(QFile::encodeName(h.rotatedPath()).constData(), 0600); },
         "es una tubería (FIFO)", nullptr, nullptr},
        {"a folder at the rotated name, with a full history",
         [&](const Historial& h) {
             QDir().mkpath(h.rotatedPath());
             sized(h.path(), Historial::kRotateBytes);
         },
         "es una carpeta", nullptr, "es una carpeta"},
        {"a sparse file past the limit",
         [&](const Historial& h) {
             kvtest::writeFile(h.rotatedPath(), "buena\n");
             sized(h.path(), qint64(1) << 30);
         },
         "más que el límite de 32 MiB", "más que el límite de 32 MiB", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const Historial h(dir.filePath(QStringLiteral("quillon.Historial.jsonl")));
        kvtest::writeFile(h.path() + QStringLiteral(".otro"), "otro\n");
        c.plant(h);
        const QByteArray rotated = regular(h.rotatedPath());
        const qint64 size = QFileInfo(h.path()).size();
        QElapsedTimer took;
        took.start();
        const Lectura reading = h.forEach([](const Registro&) {});
        EXPECT_FALSE(reading.complete);
        EXPECT_TRUE(reading.why.contains(QString::fromUtf8(c.readSays))) << reading.why.toStdString();
        QString rotation, failure;
        try {
            h.append(line, &rotation);
        } catch (const kv::AppError& e) {
            failure = e.text();
        }
        EXPECT_LT(took.elapsed(), 5000) << "nothing waits";
        EXPECT_EQ(kvtest::readFile(h.path() + QStringLiteral(".otro")), QByteArray("otro\n")) << "never written through";
        EXPECT_EQ(regular(h.rotatedPath()), rotated) << "the rotated file is never written over";
        if (c.appendSays) {
            EXPECT_TRUE(failure.contains(QString::fromUtf8(c.appendSays))) << failure.toStdString();
        } else {
            EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
            EXPECT_TRUE(regular(h.path()).endsWith(line.toJsonLine() + '\n'));
            if (size > 0) {
                EXPECT_EQ(QFileInfo(h.path()).size(), size + line.toJsonLine().size() + 2) << "after the old end, on a line of its own";
            }
        }
        if (c.rotationSays)
            EXPECT_TRUE(rotation.contains(QString::fromUtf8(c.rotationSays))) << rotation.toStdString();
        else
            EXPECT_TRUE(rotation.isEmpty()) << rotation.toStdString();
    }
}

TEST(QuillonMetricas, LabelValuesAreEscapedAndTheFileNameIsSafe)
{
    EXPECT_EQ(Met_Nom(QStringLiteral("Noche")), QStringLiteral("quillon_Noche.prom"));
    EXPECT_EQ(Met_Nom(QStringLiteral("../Año x")), QStringLiteral("quillon_.._A_o_x.prom"));
    RunOutcome run;
    run.cfg = QStringLiteral("No\"che");
    run.inicio = QDateTime::fromSecsSinceEpoch(1000);
    run.fin = QDateTime::fromSecsSinceEpoch(1012);
    run.bases = {QStringLiteral("a\\b\nc")};
    const QString text = QString::fromUtf8(Met_Txt(run, {}));
    EXPECT_TRUE(text.contains(QStringLiteral("quillon_ultimo_backup_ok_timestamp_seconds{cfg=\"No\\\"che\",base=\"a\\\\b\\nc\"} 0\n")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("quillon_ultima_ejecucion_duracion_segundos{cfg=\"No\\\"che\"} 12.000\n")));
    // A name that looks like a placeholder stays as it is.
    run.cfg = QStringLiteral("Noche%1");
    run.fallidas = 2;
    EXPECT_TRUE(QString::fromUtf8(Met_Txt(run, {})).contains(QStringLiteral("quillon_ultima_ejecucion_bases_fallidas{cfg=\"Noche%1\"} 2\n")))
        << Met_Txt(run, {}).constData();
}
