// remote_bench: quillon's upload to a remote (Remote::upload: a temporary name, the remote's
// hash against the local file's, the rename) against `rclone copyto` run by hand, on an SFTP
// server on loopback (rclone serve sftp), and the hash check by hand: the remote's MD5 (`rclone
// lsjson --stat --hash-type md5`) and the local file's (`md5sum`).
//
//   remote_bench [--size MiB] [--rounds N] [--dir DIR]
//   remote_bench --upload FILE REMOTE CONFIG   (one upload; used by the above)

#include "backupshape.h"
#include "benchproc.h"
#include "remote.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Used both as the local source file's name and as the name the upload gives on the remote. Each
// round deletes bench: plus this name before the upload runs again.
const char* const kName = "SRV1.Ventas20261206_1805.zip";

// Runs in the child process started through --upload and hands the real argc and argv to Qt. Only
// the upload call is timed, printed as a seconds= line. The exit status is 0 only when the outcome
// is ok and the proof is Hash. An upload that succeeds with any other proof therefore counts as a
// failure and ends the benchmark.
int uploadOnce(int argc, char** argv, const char* file, const char* remote, const char* config)
{
    QCoreApplication app(argc, argv);
    quillon::RcloneSettings settings;
    settings.config = QString::fromLocal8Bit(config);
    quillon::Remote r(QString::fromLocal8Bit(remote), settings);
    const auto t0 = std::chrono::steady_clock::now();
    const quillon::UploadResult u = r.upload(QString::fromLocal8Bit(file), QString::fromLatin1(kName), {});
    std::printf("seconds=%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // Only the error goes to stderr, so stdout holds nothing but the seconds= line.
    if (!u.outcome.ok()) std::fprintf(stderr, "%s\n", u.outcome.error.toLocal8Bit().constData());
    return u.outcome.ok() && u.proof == quillon::RemoteProof::Hash ? 0 : 1;
}

// Same median rule as elsewhere: the upper middle value for an even count, and -1 for no samples.
double mid(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs rclone obscure with the secret on stdin and --config /dev/null, so no user configuration is
// read. It waits up to 30 s and returns the trimmed output, which becomes the pass line of
// rclone.conf.
std::string obscure(const std::string& secret)
{
    QProcess p;
    p.start(QStringLiteral("rclone"), {QStringLiteral("obscure"), QStringLiteral("-"), QStringLiteral("--config"), QStringLiteral("/dev/null")});
    p.write(QByteArray::fromStdString(secret) + '\n');
    p.closeWriteChannel();
    p.waitForFinished(30000);
    return p.readAllStandardOutput().trimmed().toStdString();
}

// rclone serving `folder` over SFTP on 127.0.0.1; returns its port, 0 when it did not start.
int serve(QProcess& server, const std::string& dir, const std::string& password)
{
    // srv is the folder served over SFTP and cache holds rclone's cache. authorized_keys is
    // created empty.
    benchproc::run({"mkdir", "-p", dir + "/srv", dir + "/cache"});
    benchproc::run({"touch", dir + "/authorized_keys"});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The password reaches rclone through its environment variable rather than through the command
    // line.
    env.insert(QStringLiteral("RCLONE_PASS"), QString::fromStdString(password));
    server.setProcessEnvironment(env);
    // Port 0 lets the system pick a free port. The port actually used is read back from rclone's
    // log on stderr.
    server.start(QStringLiteral("rclone"),
                 {QStringLiteral("serve"), QStringLiteral("sftp"), QString::fromStdString(dir + "/srv"), QStringLiteral("--addr"),
                  QStringLiteral("127.0.0.1:0"), QStringLiteral("--user"), QStringLiteral("bench"), QStringLiteral("--authorized-keys"),
                  QString::fromStdString(dir + "/authorized_keys"), QStringLiteral("--cache-dir"),
                  QString::fromStdString(dir + "/cache"), QStringLiteral("--config"), QStringLiteral("/dev/null")});
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QByteArray said;
    QDeadlineTimer deadline(60000);
    // Polls in 100 ms steps for up to 60 s, or until rclone exits. Stderr is accumulated and
    // matched as a whole each time, because the listening line can arrive split across reads.
    while (!deadline.hasExpired() && server.state() != QProcess::NotRunning) {
        server.waitForReadyRead(100);
        said += server.readAllStandardError();
        if (const auto m = listening.match(QString::fromUtf8(said)); m.hasMatch()) return m.captured(1).toInt();
    }
    // Returns 0, which main takes as failure; the collected stderr is printed to explain why.
    std::fprintf(stderr, "rclone serve sftp did not start: %s\n", said.constData());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    long long size = 256;
    int rounds = 5;
    std::string dir = "/tmp/remote_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--upload" && i + 3 < argc) return uploadOnce(argc, argv, argv[i + 1], argv[i + 2], argv[i + 3]);
        if (a == "--size" && i + 1 < argc) size = std::atoll(argv[++i]);
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::printf("remote_bench: quillon's upload to an SFTP server on loopback against rclone copyto\n\n"
                        "  remote_bench [--size MiB (256)] [--dir DIR (/tmp/remote_bench)] [--rounds N (5)]\n"
                        "  remote_bench --upload FILE REMOTE CONFIG\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    // The parent needs an application object for the QProcess that runs the SFTP server.
    QCoreApplication app(argc, argv);
    benchproc::run({"mkdir", "-p", dir});
    const std::string src = dir + "/" + kName;
    const unsigned long long bytes = static_cast<unsigned long long>(size) << 20;
    if (benchproc::fileSize(src) != static_cast<long long>(bytes)) {
        std::string err;
        if (!benchshape::writeBackupShapedFile(src, bytes, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    }
    benchproc::run({"sh", "-c", "cat \"$0\" > /dev/null", src});

    const std::string password = "banco-de-pruebas";
    QProcess server;
    const int port = serve(server, dir, password);
    if (port == 0) return 1;
    const std::string config = dir + "/rclone.conf";
    {
        FILE* f = std::fopen(config.c_str(), "w");
        if (!f) return 1;
        // Defines a remote named bench. The password is stored in its obscured form, as the sftp
        // backend reads it.
        std::fprintf(f, "[bench]\ntype = sftp\nhost = 127.0.0.1\nport = %d\nuser = bench\npass = %s\n", port,
                     obscure(password).c_str());
        std::fclose(f);
    }
    // The child uploads to the remote's root under kName. The hand copy writes to hand.zip, so the
    // two never share a target file.
    const std::vector<std::string> runner{benchproc::selfPath(), "--upload", src, "bench:", config};
    const std::vector<std::string> copyto{"rclone", "copyto", src, "bench:hand.zip", "--config", config};
    const std::vector<std::string> hashCheck{"rclone", "lsjson", "--stat", "--hash-type", "md5", "bench:hand.zip", "--config", config};
    // Each round runs the two uploads in turn, which goes first alternating, so that a drift of
    // the machine's speed hits both alike; the hash check by hand follows the copy by hand.
    std::vector<double> ta, ia, tb, tc, td;
    long peakA = 0, peakB = 0;
    for (int i = 0; i < rounds; ++i) {
        for (int k = 0; k < 2; ++k) {
            // Even rounds start with quillon's upload and odd rounds with rclone copyto. With i=0
            // and k=0 both sides are true, so the runner goes first; with i=1 and k=0 it is true
            // against false, so copyto goes first.
            const bool runnerNow = (k == 0) == (i % 2 == 0);
            // Deleted through the server: a file taken away behind its back confuses what it
            // keeps in memory of the folder.
            benchproc::run({"rclone", "deletefile", runnerNow ? "bench:" + std::string(kName) : "bench:hand.zip", "--config", config,
                            "-q", "--retries", "1"});
            ::sync();
            std::string out;
            // Output is captured only for the runner; the output of rclone copyto is discarded.
            const auto r = benchproc::run(runnerNow ? runner : copyto, runnerNow ? &out : nullptr);
            if (r.exitCode != 0) {
                std::fprintf(stderr, "%s failed\n", runnerNow ? "the upload" : "rclone copyto");
                return 1;
            }
            if (runnerNow) {
                ta.push_back(r.seconds);
                // Unlike cp in copy_bench, the upload child always prints its seconds= line, so
                // every round adds an inner time.
                ia.push_back(r.inner);
                peakA = std::max(peakA, r.peakKiB);
            } else {
                tb.push_back(r.seconds);
                peakB = std::max(peakB, r.peakKiB);
                std::string listing, sum;
                const auto h = benchproc::run(hashCheck, &listing);
                const auto l = benchproc::run({"md5sum", src}, &sum);
                // md5sum's output starts with the 32-hex-digit digest. The check passes when that
                // digest appears anywhere in the lsjson listing of hand.zip. Any failed command,
                // or a digest not found, ends the benchmark with exit 1.
                if (h.exitCode != 0 || l.exitCode != 0 || sum.size() < 32 || listing.find(sum.substr(0, 32)) == std::string::npos) {
                    std::fprintf(stderr, "the hash check by hand failed\n");
                    return 1;
                }
                // The two hash steps are timed apart from the copy, so they can be added to it in
                // the final comparison.
                tc.push_back(h.seconds);
                td.push_back(l.seconds);
            }
        }
    }
    // The server is stopped only after every round has finished, since each round talks to it.
    server.kill();
    server.waitForFinished(10000);

    const double mb = static_cast<double>(bytes) / 1e6;
    const double a = mid(ta), inner = mid(ia), b = mid(tb), c = mid(tc), d = mid(td);
    std::printf("%lld MiB archive to rclone serve sftp on 127.0.0.1, median of %d rounds (source in the page cache, "
                "sync before each upload)\n",
                size, rounds);
    std::printf("  %-40s %7.3f s  %8.1f MB/s  peak RSS %6.1f MiB\n", "quillon's upload, proven (whole process)", a, mb / a,
                peakA / 1024.0);
    std::printf("  %-40s %7.3f s\n", "quillon's upload, proven (the call)", inner);
    std::printf("  %-40s %7.3f s  %8.1f MB/s  peak RSS %6.1f MiB\n", "rclone copyto by hand", b, mb / b, peakB / 1024.0);
    std::printf("  %-40s %7.3f s\n", "the remote's MD5 by hand (lsjson --stat)", c);
    std::printf("  %-40s %7.3f s\n", "the local MD5 by hand (md5sum)", d);
    // Above 1 means quillon's upload is slower. The second ratio divides by copyto plus both hash
    // steps: a=3.3, b=3.0, c=0.1 and d=0.4 give 1.1x and 0.943x.
    std::printf("  quillon's upload against rclone copyto: %.3fx; against rclone copyto plus the hash check by hand: %.3fx\n"
                "  (target: at most 1.1x plus the hash check)\n",
                a / b, a / (b + c + d));
    return 0;
}
