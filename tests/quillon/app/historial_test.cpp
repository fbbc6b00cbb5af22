// The run history: one line per append, never rewritten, read back per configuration, rotated
// past 10 MiB; lines it cannot read are skipped, not fatal.

#include "historial.h"
#include "metricas.h"
#include "qt_print.h"
#include "test_util.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_TRUE(text.startsWith("{\"archivo\":\"/bak/Ventas20261206_023000.zip\",\"base\":\"Ventas\",\"bytes\":1234,"));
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
