// zip_bench: how fast and how small our zip step is, against pigz -6 with the same number of
// threads (all the processors, and 1) and against Info-ZIP's zip -6, at the default level and at
// other levels of NivelZip, on two shapes of backup file.
//
//   zip_bench [--size MiB] [--small MiB] [--dir DIR] [--rounds N] [--threads N] [--levels L,...]
//             [--shape backup|rows|both]
//   zip_bench --zip FILE [--threads N] [--level L]   (one zip step, as the backup run does it)
//
// The input is generated (deterministic, streamed) in DIR, named like a backup file. Each
// measurement is a whole process of its own (start-up included), so that its time and its peak
// resident memory are its own; the programs take turns, round after round, so that a drift of
// the machine's speed hits them alike. Each run is held to its cores with taskset (N cores for the
// N-thread runs, one for the others), so that both programs get the same cores whatever threads
// they start besides their compression threads. From our times on N cores and on 1 the serial
// fraction s of the step follows (Amdahl: T(N) = T(1) * (s + (1 - s) / N)). Beside the wall time
// each run's processor time is printed: on a machine shared with other work the wall times of the
// 1-core runs drift with the load, their processor times much less.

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

#include <sched.h>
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

int zipOnce(const char* file, int threads, int level)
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
    ctx.zipThreads = threads;
    ctx.zipLevel = level;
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
        "zip_bench: our zip step (the code path of Exe_ZipDB, its proof included) against pigz -6 with the\n"
        "same threads and against zip -6, at the default level and at other levels of NivelZip\n"
        "\n"
        "  zip_bench [--size MiB] [--small MiB] [--dir DIR] [--rounds N] [--threads N] [--levels L,...]\n"
        "            [--shape backup|rows|both]\n"
        "      --size     size of the generated backup-shaped file (default 1024)\n"
        "      --small    a second, smaller size, to show memory does not grow with the file (default 128; 0: none)\n"
        "      --dir      where the files go (default /tmp/zip_bench)\n"
        "      --rounds   timed rounds of each program; the median is printed (default 3)\n"
        "      --threads  N, the threads of the parallel runs (default: every processor, %d here)\n"
        "      --levels   our levels besides the default (%d), 1 fastest ... 9 smallest (default 1,5,9; none: -)\n"
        "      --shape    backup: rows drawn afresh; rows: long runs of repeated rows; both (the default)\n"
        "  zip_bench --zip FILE [--threads N] [--level L]   one zip step of FILE into FILE.zip\n"
        "      (threads 0: every processor; level 0: the default)\n",
        quillon::Zip_Threads(0), quillon::kZipLevelDefault);
}

struct Contender {
    std::string label;
    std::vector<std::string> argv;
    std::string output;  // the archive it writes
    int level = -1;  // ours: the level; -1 for the others
    bool parallel = false;
    std::vector<double> seconds;
    std::vector<double> cpu;
    long peakKiB = 0;
    long long archive = 0;
};

// The first `count` processors this process may run on, as taskset takes them ("0,1").
std::string firstCpus(int count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string list;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return "0";
    for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(cpu);
        --count;
    }
    return list.empty() ? "0" : list;
}

// The command held to `cores` processors, so that each contender gets the same cores, whatever
// threads of its own it starts besides its compression threads.
std::vector<std::string> onCores(int cores, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"taskset", "-c", firstCpus(cores)});
    return argv;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* shapeName(benchshape::Shape shape)
{
    return shape == benchshape::Shape::RepeatedRows ? "repeated rows" : "backup";
}

std::string levelLabel(int level)
{
    return level == 0 ? "default (" + std::to_string(quillon::kZipLevelDefault) + ")" : "level " + std::to_string(level);
}

void compare(const std::string& dir, long long mib, int rounds, int threads, benchshape::Shape shape,
             const std::vector<int>& levels)
{
    const std::string file =
        dir + (shape == benchshape::Shape::RepeatedRows ? "/Movimientos20261206_1805" : "/Ventas20261206_1805");
    const unsigned long long bytes = static_cast<unsigned long long>(mib) << 20;
    if (benchproc::fileSize(file) != static_cast<long long>(bytes)) {
        std::printf("generating %lld MiB %s-shaped file %s ...\n", mib, shapeName(shape), file.c_str());
        std::fflush(stdout);
        std::string err;
        if (!benchshape::writeBackupShapedFile(file, bytes, &err, shape)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            std::exit(1);
        }
    }
    // Warm the page cache, as a freshly written backup file is.
    benchproc::run({"sh", "-c", "cat \"$0\" > /dev/null", file});
    const std::string self = benchproc::selfPath();
    const std::string n = std::to_string(threads);
    std::vector<Contender> all;
    auto add = [&](std::string label, std::vector<std::string> argv, std::string output, int level, bool parallel) {
        Contender c;
        c.label = std::move(label);
        c.argv = std::move(argv);
        c.output = std::move(output);
        c.level = level;
        c.parallel = parallel;
        all.push_back(std::move(c));
    };
    for (const int level : levels) {
        const std::string l = std::to_string(level);
        add("ours " + levelLabel(level) + ", " + n + " cores",
            onCores(threads, {self, "--zip", file, "--threads", n, "--level", l}), file + ".zip", level, true);
        if (threads > 1)
            add("ours " + levelLabel(level) + ", 1 core", onCores(1, {self, "--zip", file, "--threads", "1", "--level", l}),
                file + ".zip", level, false);
    }
    const std::size_t pigzN = all.size();
    add("pigz -6 -p " + n, onCores(threads, {"pigz", "-6", "-p", n, "-k", "-f", file}), file + ".gz", -1, true);
    const std::size_t pigz1 = threads > 1 ? all.size() : pigzN;
    if (threads > 1) add("pigz -6 -p 1", onCores(1, {"pigz", "-6", "-p", "1", "-k", "-f", file}), file + ".gz", -1, false);
    add("zip -6 (Info-ZIP)", onCores(1, {"zip", "-6", "-q", "-j", dir + "/info-zip.zip", file}), dir + "/info-zip.zip", -1, false);
    for (int r = 0; r < rounds; ++r) {
        for (Contender& c : all) {
            ::unlink(c.output.c_str());
            const auto run = benchproc::run(c.argv);
            if (run.exitCode != 0) {
                std::fprintf(stderr, "%s failed (exit %d)\n", c.label.c_str(), run.exitCode);
                std::exit(1);
            }
            c.seconds.push_back(run.seconds);
            c.cpu.push_back(run.cpu);
            c.peakKiB = std::max(c.peakKiB, run.peakKiB);
            c.archive = benchproc::fileSize(c.output);
            ::unlink(c.output.c_str());
        }
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const Contender& zip6 = all.back();
    std::printf("\n%lld MiB input, %s shape; whole processes, median (min-max) of %d rounds taken in turn\n", mib,
                shapeName(shape), rounds);
    for (const Contender& c : all) {
        const double t = median(c.seconds);
        std::printf("  %-30s %7.2f s (%6.2f-%6.2f) cpu %7.2f s  %7.1f MB/s  archive %12lld bytes (%+.2f %% vs zip -6)  peak RSS %6.1f MiB\n",
                    c.label.c_str(), t, *std::min_element(c.seconds.begin(), c.seconds.end()),
                    *std::max_element(c.seconds.begin(), c.seconds.end()), median(c.cpu), mb / t, c.archive,
                    100.0 * static_cast<double>(c.archive - zip6.archive) / static_cast<double>(zip6.archive),
                    c.peakKiB / 1024.0);
    }
    // Pair by pair (round by round), then the median (min-max): a drift between rounds cancels out.
    auto ratio = [&](std::size_t ours, std::size_t theirs) {
        std::vector<double> q;
        for (std::size_t i = 0; i < all[ours].seconds.size(); ++i) q.push_back(all[theirs].seconds[i] / all[ours].seconds[i]);
        char text[64];
        std::snprintf(text, sizeof text, "%.2fx (%.2f-%.2f)", median(q), *std::min_element(q.begin(), q.end()),
                      *std::max_element(q.begin(), q.end()));
        return std::string(text);
    };
    for (std::size_t i = 0; i < pigzN; ++i) {
        const Contender& c = all[i];
        const std::size_t pigz = c.parallel ? pigzN : pigz1;
        std::printf("  %-30s speed / %s: %s; / zip -6: %s\n", c.label.c_str(), all[pigz].label.c_str(),
                    ratio(i, pigz).c_str(), ratio(i, all.size() - 1).c_str());
    }
    if (threads > 1) {
        // Amdahl: T(N) = T(1) (s + (1 - s) / N)  =>  s = (N T(N) / T(1) - 1) / (N - 1).
        auto serial = [&](std::size_t parallel, std::size_t one) {
            const double tn = median(all[parallel].seconds), t1 = median(all[one].seconds);
            return (threads * tn / t1 - 1.0) / (threads - 1);
        };
        auto at16 = [](double f) { return 1.0 / (std::max(0.0, f) + (1.0 - std::max(0.0, f)) / 16.0); };
        const double sp = serial(pigzN, pigz1);
        for (std::size_t i = 0; i + 1 < pigzN; i += 2) {
            const double s = serial(i, i + 1);
            std::printf("  serial fraction s = (%d T%d / T1 - 1) / %d, ours %s: %.3f, pigz %.3f; speed-up on 16 cores by Amdahl: %.1fx, pigz %.1fx\n",
                        threads, threads, threads - 1, levelLabel(all[i].level).c_str(), s, sp, at16(s), at16(sp));
        }
    }
}

}  // namespace

// A list of levels ("1,9"): each from 1 to 9; "-" for none.
std::vector<int> parseLevels(const std::string& text)
{
    std::vector<int> levels;
    if (text == "-") return levels;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const int level = std::atoi(text.substr(at, comma - at).c_str());
        if (level < 1 || level > 9) {
            usage();
            std::exit(2);
        }
        levels.push_back(level);
        at = comma + 1;
    }
    return levels;
}

int main(int argc, char** argv)
{
    long long size = 1024, small = 128;
    int rounds = 3;
    int threads = quillon::Zip_Threads(0);
    int level = 0;
    std::vector<int> levels = {0, 1, 5, 9};
    std::string shapes = "both";
    const char* zipFile = nullptr;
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
        if (a == "--zip") zipFile = argv[i + 1 < argc ? ++i : i];
        else if (a == "--threads") threads = std::max(0, std::atoi(next().c_str()));
        else if (a == "--level") level = std::atoi(next().c_str());
        else if (a == "--levels") {
            levels = parseLevels(next());
            levels.insert(levels.begin(), 0);
        } else if (a == "--shape") shapes = next();
        else if (a == "--size") size = std::atoll(next().c_str());
        else if (a == "--small") small = std::atoll(next().c_str());
        else if (a == "--dir") dir = next();
        else if (a == "--rounds") rounds = std::max(1, std::atoi(next().c_str()));
        else {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    if (zipFile) return zipOnce(zipFile, threads, level);
    if (threads == 0) threads = quillon::Zip_Threads(0);
    std::vector<benchshape::Shape> chosen;
    if (shapes == "backup" || shapes == "both") chosen.push_back(benchshape::Shape::Backup);
    if (shapes == "rows" || shapes == "both") chosen.push_back(benchshape::Shape::RepeatedRows);
    if (chosen.empty()) {
        usage();
        return 2;
    }
    benchproc::run({"mkdir", "-p", dir});
    for (const auto shape : chosen) {
        compare(dir, size, rounds, threads, shape, levels);
        if (small > 0 && small != size) compare(dir, small, rounds, threads, shape, levels);
    }
    return 0;
}
