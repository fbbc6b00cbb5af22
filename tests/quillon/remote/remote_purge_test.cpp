// The remote retention's decision, by a table: only the job's own names (the local purge's
// recognition of them), only what is older than RemotoDs days, never a look-alike, a temporary
// upload, a file of another configuration, one of this run or of the future, and never one of
// the newest Conservar proven remote copies of a database (with every volume of its set).

#include "purga.h"
#include "remote_purge.h"

#include <gtest/gtest.h>

using namespace quillon;

namespace {

const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-12-06T03:00:00Z"), Qt::ISODate);

RemoteFile aged(const char* name, int days) { return RemoteFile{QString::fromUtf8(name), 100, kNow.addDays(-days)}; }

}  // namespace

TEST(RemotePurge, OnlyTheJobsOldUnkeptCopiesGo)
{
    const QList<RemoteFile> listing = {
        aged("SRV1.Ventas20261120_0230.zip", 16),
        aged("Ventas20261120_0230", 16),  // a backup file sent as it was (no compression)
        aged("Ventas20261121_0230.zip", 15),
        aged("Ventas20261110_0230.zip", 26),  // proven, the second newest of Ventas
        aged("Ventas20261203_0230.zip", 3),   // proven, the newest of Ventas
        aged("Compras20261101_0230.rar", 35), aged("Compras20261101_0230.r00", 35), aged("Compras20261101_0230.r01", 35),
        aged("Compras20261001_0230.zip", 66),  // proven, the second newest of Compras
        // Look-alikes and names that are not the job's.
        aged("Ventas220261120_0230.zip", 16), aged("XVentas20261120_0230.zip", 16), aged("ventas20261120_0230.zip", 16),
        aged("Ventas20261120_0230.zip.quillon-parcial", 16), aged("Ventas20261120_0230.zip.txt", 16),
        aged("OTRO.Ventas20261120_0230.zip", 16), aged("SRV1.Ventas20261120_0230.rar", 16), aged("notas.txt", 400),
        // Another configuration's copy, this run's, and one dated after now.
        aged("Ventas20261122_0230.zip", 14), aged("Ventas20261123_0230.zip", 13), aged("Ventas20261212_0230.zip", -6),
    };
    RemotePurgeJob base;
    base.databases = QStringList{QStringLiteral("Ventas"), QStringLiteral("Compras")};
    base.kindOf = [](const QString& name, const QString& db) { return Prg_Tipo(name, db, QStringLiteral("SRV1")); };
    base.setOf = [](const QString& name) { return Prg_Raiz(name); };
    base.now = kNow;
    base.proven = {
        {QStringLiteral("Ventas"), kNow.addDays(-26), {QStringLiteral("Ventas20261110_0230.zip")}},
        {QStringLiteral("Ventas"), kNow.addDays(-3), {QStringLiteral("Ventas20261203_0230.zip")}},
        // Proven, but no longer on the remote: it keeps nothing.
        {QStringLiteral("Ventas"), kNow.addDays(-2), {QStringLiteral("Ventas20261204_0230.zip")}},
        // The record names the first volume; the set's other volumes stay with it.
        {QStringLiteral("Compras"), kNow.addDays(-35), {QStringLiteral("Compras20261101_0230.rar")}},
        {QStringLiteral("Compras"), kNow.addDays(-66), {QStringLiteral("Compras20261001_0230.zip")}},
    };
    base.othersNames = {QStringLiteral("Ventas20261122_0230.zip")};
    base.thisRun = {QStringLiteral("Ventas20261123_0230.zip")};

    const struct {
        int days;
        int keep;
        QStringList doomed;  // oldest first
    } cases[] = {
        {5, 1, {"Compras20261001_0230.zip", "Ventas20261110_0230.zip", "SRV1.Ventas20261120_0230.zip", "Ventas20261120_0230",
                "Ventas20261121_0230.zip"}},
        {5, 2, {"SRV1.Ventas20261120_0230.zip", "Ventas20261120_0230", "Ventas20261121_0230.zip"}},
        {30, 1, {"Compras20261001_0230.zip"}},
        {5, 0, {"Compras20261101_0230.r00", "Compras20261101_0230.r01", "Compras20261101_0230.rar", "Ventas20261110_0230.zip",
                "SRV1.Ventas20261120_0230.zip", "Ventas20261120_0230", "Ventas20261121_0230.zip"}},
        {0, 1, {}},  // RemotoDs=0 keeps everything
    };
    for (const auto& c : cases) {
        RemotePurgeJob job = base;
        job.days = c.days;
        job.keepProven = c.keep;
        QStringList expected = c.doomed;
        if (c.days == 5 && c.keep == 0) expected.prepend(QStringLiteral("Compras20261001_0230.zip"));
        EXPECT_EQ(planRemotePurge(job, listing), expected) << "RemotoDs=" << c.days << " Conservar=" << c.keep;
    }
}

TEST(RemotePurge, NothingGoesWithoutTheJobsNamesOrAClock)
{
    const QList<RemoteFile> listing = {aged("Ventas20261120_0230.zip", 16), RemoteFile{QStringLiteral("Ventas20261121_0230.zip"), 1, {}}};
    RemotePurgeJob job;
    job.databases = QStringList{QStringLiteral("Ventas")};
    job.days = 5;
    job.now = kNow;
    EXPECT_TRUE(planRemotePurge(job, listing).isEmpty());  // no recognition of names: nothing is the job's
    job.kindOf = [](const QString& name, const QString& db) { return Prg_Tipo(name, db, QString()); };
    // A file without a time (a remote that keeps none) is never taken for an old one.
    EXPECT_EQ(planRemotePurge(job, listing), QStringList{QStringLiteral("Ventas20261120_0230.zip")});
    job.now = QDateTime();
    EXPECT_TRUE(planRemotePurge(job, listing).isEmpty());
}
