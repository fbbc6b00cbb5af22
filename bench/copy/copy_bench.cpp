// copy_bench: Arch_Cop (the backup run's copy) against cp.
//
//   copy_bench [--size MiB] [--dir DIR] [--rounds N]
//   copy_bench --copy SOURCE DESTINATION   (one Arch_Cop; used by the above)

#include "backupshape.h"
#include "benchproc.h"
#include "mArchFunc.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class Sinks : public kv::StatusSink, public kv::MessageSink {
public:
    void sb_Set(const QString&) override {}
    void Msg_Dsp(const QString& m, int, const QString&) override { std::fprintf(stderr, "%s\n", m.toLocal8Bit().constData()); }
};

// Runs in the child process that alternate starts through --copy. It builds the Qt application
// from a fixed one-element argv, so the real arguments never reach Qt. It times only the Arch_Cop
// call with steady_clock and prints the result as a seconds= line on stdout. The exit status is 0
// when Arch_Cop returns true and 1 otherwise; any nonzero exit makes alternate stop the whole
// benchmark.
int copyOnce(const char* from, const char* to)
{
    int argc = 1;
    char name[] = "copy_bench";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // One object serves as both the status sink and the message sink. Status text is dropped and
    // messages go to stderr, so stdout carries only the seconds= line.
    Sinks sinks;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = quillon::Arch_Cop(QString::fromLocal8Bit(from), QString::fromLocal8Bit(to), &sinks, &sinks);
    std::printf("seconds=%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return ok ? 0 : 1;
}

// The figures for one command. alternate fills inner only for the first command, so the second
// one's inner stays at -1.
struct Medians {
    double process = 0;   // the whole process, start-up included
    double inner = -1;    // the copy itself, as the process timed it
    // Despite the struct's name, this is the largest peak seen over all rounds, not a median.
    long peakKiB = 0;
};

// Takes the vector by value, so sorting leaves the caller's samples untouched. For an even count
// it returns the upper middle value: {3,1,2,4} sorts to {1,2,3,4} and index 4/2 = 2 gives 3. An
// empty vector gives -1, meaning no value.
double mid(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the two commands in turn, A B A B ..., each on a flushed page cache state, so that a
// drift of the machine's speed hits both alike.
std::pair<Medians, Medians> alternate(const std::vector<std::string>& a, const std::string& destA,
                                      const std::vector<std::string>& b, const std::string& destB, int rounds)
{
    std::vector<double> ta, ia, tb, ib;
    Medians ma, mb;
    // Rounds are the outer loop and the two commands the inner one, so the order is A B A B and
    // never A A B B.
    for (int i = 0; i < rounds; ++i) {
        for (int which = 0; which < 2; ++which) {
            const auto& argv = which == 0 ? a : b;
            const auto& dest = which == 0 ? destA : destB;
            ::unlink(dest.c_str());
            ::sync();
            std::string out;
            const auto r = benchproc::run(argv, &out);
            // A single failed run ends the program with exit 1, so no medians are ever printed
            // from a partial set of rounds.
            if (r.exitCode != 0) {
                std::fprintf(stderr, "%s failed\n", argv[0].c_str());
                std::exit(1);
            }
            (which == 0 ? ta : tb).push_back(r.seconds);
            // Only non-negative inner times are kept. The call's own timing is collected just for
            // command A, as the median below shows.
            if (r.inner >= 0) (which == 0 ? ia : ib).push_back(r.inner);
            Medians& m = which == 0 ? ma : mb;
            m.peakKiB = std::max(m.peakKiB, r.peakKiB);
            ::unlink(dest.c_str());
        }
    }
    ma.process = mid(ta);
    ma.inner = mid(ia);
    // mb.inner is left at its default of -1, since only a.inner is printed.
    mb.process = mid(tb);
    return {ma, mb};
}

}  // namespace

int main(int argc, char** argv)
{
    long long size = 1024;
    int rounds = 5;
    std::string dir = "/tmp/copy_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Child mode. It returns at once, before any later options are read, and needs both SOURCE
        // and DESTINATION after it. With fewer arguments it falls through to the usage text and
        // exit 2.
        if (a == "--copy" && i + 2 < argc) return copyOnce(argv[i + 1], argv[i + 2]);
        if (a == "--size" && i + 1 < argc) size = std::atoll(argv[++i]);
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::printf("copy_bench: Arch_Cop against cp\n\n"
                        "  copy_bench [--size MiB (1024)] [--dir DIR (/tmp/copy_bench)] [--rounds N (5)]\n"
                        "  copy_bench --copy SOURCE DESTINATION\n");
            // Exit 0 only for an explicit --help or -h; any unknown option exits 2.
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    benchproc::run({"mkdir", "-p", dir});
    const std::string src = dir + "/SRV1.Ventas20261206_1805.zip";
    // Converts MiB to bytes by shifting left 20 bits, so 1024 becomes 1,073,741,824.
    const unsigned long long bytes = static_cast<unsigned long long>(size) << 20;
    // The source is regenerated only when its size differs, so an existing file of the right
    // length is reused as it is.
    if (benchproc::fileSize(src) != static_cast<long long>(bytes)) {
        std::string err;
        if (!benchshape::writeBackupShapedFile(src, bytes, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    }
    // Reads the whole source once so that every timed run reads it from the page cache, not from
    // the disk.
    benchproc::run({"sh", "-c", "cat \"$0\" > /dev/null", src});
    const std::string destA = dir + "/copies/ours.zip", destB = dir + "/copies/cp.zip";
    benchproc::run({"mkdir", "-p", dir + "/copies"});
    // Command A starts this same program in --copy mode, so both sides pay a whole process
    // start-up. Each side writes to its own file under copies/.
    const auto [a, b] = alternate({benchproc::selfPath(), "--copy", src, destA}, destA, {"cp", src, destB}, destB, rounds);
    // Decimal megabytes, so the rates are MB/s: a 1024 MiB file is 1073.7 MB, and at 2 s that is
    // 536.9 MB/s.
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%lld MiB file, median of %d alternating rounds (source in the page cache, sync before each run)\n", size, rounds);
    std::printf("  %-24s %7.3f s  %8.1f MB/s  peak RSS %6.1f MiB\n", "Arch_Cop (whole process)", a.process,
                mb / a.process, a.peakKiB / 1024.0);
    std::printf("  %-24s %7.3f s  %8.1f MB/s\n", "Arch_Cop (the call)", a.inner, mb / a.inner);
    std::printf("  %-24s %7.3f s  %8.1f MB/s  peak RSS %6.1f MiB\n", "cp (whole process)", b.process, mb / b.process,
                b.peakKiB / 1024.0);
    // cp's time divided by Arch_Cop's, so above 1 means Arch_Cop is faster: cp at 2.0 s against
    // 1.6 s gives 1.25x. The second figure sets cp's whole process against the bare call.
    std::printf("  throughput ratio (Arch_Cop / cp): %.2fx whole process, %.2fx the call against cp\n",
                b.process / a.process, b.process / a.inner);
    return 0;
}
