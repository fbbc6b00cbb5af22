// zip_bench: how fast and how small our zip step is, against Info-ZIP's zip -6.
//
//   zip_bench [--size MiB] [--small MiB] [--dir DIR] [--rounds N]
//   zip_bench --zip FILE      (one zip step, as the backup run does it; used by the above)
//
// The input is generated (deterministic, streamed) in DIR, named like a backup file. Each
// measurement runs in its own process, so that its peak resident memory is its own.

#include "backupshape.h"
#include "benchproc.h"
#include "compress.h"
#include "cZip.h"
#include "mZip.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class PrintSinks : public kv::StatusSink, public kv::MessageSink {
public:
    void sb_Set(const QString& m) override
    {
        if (verbose)
            std::fprintf(stderr, "  %7.3f s  %s\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                         m.toLocal8Bit().constData());
    }
    void Msg_Dsp(const QString& m, int, const QString&) override { std::fprintf(stderr, "MESSAGE: %s\n", m.toLocal8Bit().constData()); }
    bool verbose = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

int zipOnce(const char* file)
{
    int argc = 1;
    char name[] = "zip_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const QString backup = QString::fromLocal8Bit(file);
    ::unlink((backup + QStringLiteral(".zip")).toLocal8Bit().constData());
    PrintSinks sinks;
    sinks.verbose = std::getenv("ZIP_BENCH_VERBOSE") != nullptr;
    quillon::CompressContext ctx;
    ctx.status = &sinks;
    ctx.messages = &sinks;
    QString archive;
    bool ok = true;
    sinks.start = std::chrono::steady_clock::now();
    quillon::Exe_ZipDB(backup, archive, ok, ctx);
    sinks.sb_Set(QStringLiteral("(done)"));
    return ok ? 0 : 1;
}

void usage()
{
    std::printf(
        "zip_bench: our zip step (the code path of Exe_ZipDB, read-back check included) against zip -6\n"
        "\n"
        "  zip_bench [--size MiB] [--small MiB] [--dir DIR] [--rounds N]\n"
        "      --size    size of the generated backup-shaped file (default 1024)\n"
        "      --small   a second, smaller size, to show memory does not grow with the file (default 128; 0: none)\n"
        "      --dir     where the files go (default /tmp/zip_bench)\n"
        "      --rounds  timed rounds of each program; the median is printed (default 3)\n"
        "  zip_bench --zip FILE     one zip step of FILE into FILE.zip\n");
}

struct Figures {
    double seconds;
    long peakKiB;
    long long archive;
};

double mid(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the two commands in turn, A B A B ..., so that a drift of the machine's speed hits both
// alike; each starts without its archive.
std::pair<Figures, Figures> alternate(const std::vector<std::string>& a, const std::string& archiveA,
                                      const std::vector<std::string>& b, const std::string& archiveB, int rounds)
{
    std::vector<double> ta, tb;
    Figures fa{0, 0, 0}, fb{0, 0, 0};
    for (int i = 0; i < rounds; ++i) {
        for (int which = 0; which < 2; ++which) {
            const auto& argv = which == 0 ? a : b;
            const auto& archive = which == 0 ? archiveA : archiveB;
            ::unlink(archive.c_str());
            const auto r = benchproc::run(argv);
            if (r.exitCode != 0) {
                std::fprintf(stderr, "%s failed (exit %d)\n", argv[0].c_str(), r.exitCode);
                std::exit(1);
            }
            Figures& f = which == 0 ? fa : fb;
            (which == 0 ? ta : tb).push_back(r.seconds);
            f.peakKiB = std::max(f.peakKiB, r.peakKiB);
            f.archive = benchproc::fileSize(archive);
        }
    }
    fa.seconds = mid(ta);
    fb.seconds = mid(tb);
    return {fa, fb};
}

void compare(const std::string& dir, long long mib, int rounds)
{
    const std::string file = dir + "/Ventas20261206_1805";
    const unsigned long long bytes = static_cast<unsigned long long>(mib) << 20;
    if (benchproc::fileSize(file) != static_cast<long long>(bytes)) {
        std::printf("generating %lld MiB backup-shaped file %s ...\n", mib, file.c_str());
        std::fflush(stdout);
        std::string err;
        if (!benchshape::writeBackupShapedFile(file, bytes, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            std::exit(1);
        }
    }
    // Warm the page cache, as a freshly written backup file is.
    benchproc::run({"sh", "-c", "cat \"$0\" > /dev/null", file});
    const std::string ours = file + ".zip";
    const std::string theirs = dir + "/info-zip.zip";
    const auto [a, b] = alternate({benchproc::selfPath(), "--zip", file}, ours, {"zip", "-6", "-q", "-j", theirs, file},
                                  theirs, rounds);
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("\n%lld MiB input, %d thread(s) for deflate, median of %d alternating rounds\n", mib, quillon::Zip_Threads(), rounds);
    std::printf("  %-22s %8.2f s  %8.1f MB/s  archive %13lld bytes  peak RSS %6.1f MiB\n", "quillon zip step",
                a.seconds, mb / a.seconds, a.archive, a.peakKiB / 1024.0);
    std::printf("  %-22s %8.2f s  %8.1f MB/s  archive %13lld bytes  peak RSS %6.1f MiB\n", "zip -6 (Info-ZIP)",
                b.seconds, mb / b.seconds, b.archive, b.peakKiB / 1024.0);
    std::printf("  throughput ratio (ours / zip -6): %.2fx\n", b.seconds / a.seconds);
    std::printf("  archive size difference: %+.3f %%\n", 100.0 * static_cast<double>(a.archive - b.archive) / static_cast<double>(b.archive));
    std::printf("  compression ratio: %.3f (ours), %.3f (zip -6)\n", static_cast<double>(bytes) / a.archive,
                static_cast<double>(bytes) / b.archive);
    ::unlink(theirs.c_str());
    ::unlink(ours.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    long long size = 1024, small = 128;
    int rounds = 3;
    std::string dir = "/tmp/zip_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--zip") return zipOnce(next().c_str());
        if (a == "--size") size = std::atoll(next().c_str());
        else if (a == "--small") small = std::atoll(next().c_str());
        else if (a == "--dir") dir = next();
        else if (a == "--rounds") rounds = std::max(1, std::atoi(next().c_str()));
        else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    benchproc::run({"mkdir", "-p", dir});
    compare(dir, size, rounds);
    if (small > 0 && small != size) compare(dir, small, rounds);
    return 0;
}
