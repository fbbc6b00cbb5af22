// http_bench: the two HTTP transports against curl, fetching one large package from nginx on
// loopback.
//
//   http_bench [--size MiB (1024)] [--small MiB (128)] [--dir DIR (/tmp/http_bench)] [--rounds N (5)]
//   http_bench --fetch http|http2 URL DEST   (one download by a transport; used by the above)
//
// Each round runs `curl -o`, `curl -o` followed by `sync` of the file, Http and Http2 once, in a
// rotating order, each as its own process after a sync, so that a drift of the machine's speed hits
// all alike. The figures are the medians; a ratio to curl is taken round by round (curl's time over
// the transport's in the same round), then its median. The package is made of random bytes
// (nothing on the way can compress it) and is read once before the rounds, so it is served from the
// page cache every time.

#include "benchproc.h"
#include "body_file.h"
#include "http_transports.h"
#include "nginx_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The run's side of a download, reduced to what a benchmark needs: the file put in place, the
// exit status.
class Host : public tarvex::TransportHost {
public:
    Host(QString temp, QString dest) : temp_(std::move(temp)), dest_(std::move(dest)) {}
    std::function<void()> onConnected;
    void Log_Msg(const QString& text) override { std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData()); }
    void setStatus(const QString&) override {}
    void message(const QString& text, int, const QString&) override { Log_Msg(text); }
    void noteFailure(const QString&) override {}
    void connected() override { onConnected(); }
    void downloadComplete(const QString&) override
    {
        QFile::remove(dest_);
        QCoreApplication::exit(QFile::rename(temp_, dest_) ? 0 : 1);
    }
    void downloadShort(qint64 received, qint64 expected) override
    {
        std::fprintf(stderr, "short: %lld/%lld\n", static_cast<long long>(received), static_cast<long long>(expected));
        QFile::remove(temp_);
        QCoreApplication::exit(1);
    }
    void remoteChecked(const tarvex::RemoteCheck&) override { QCoreApplication::exit(1); }   // never asked here
    void abandonRun(const QString& line) override
    {
        Log_Msg(line);
        QCoreApplication::exit(1);
    }
    void stopRun(const QString& description) override
    {
        Log_Msg(description);
        QCoreApplication::exit(1);
    }

private:
    QString temp_, dest_;
};

int fetchOnce(const std::string& kind, const char* url, const char* dest)
{
    int argc = 1;
    char name[] = "http_bench";
    char* argv[] = {name, nullptr};
    tarvex::keepTransferBuffersInHeap();   // as tarvex does at start-up
    QCoreApplication app(argc, argv);
    const QUrl address(QString::fromLocal8Bit(url));
    const QFileInfo target(QString::fromLocal8Bit(dest));
    tarvex::TransportConfig config;
    config.server = address.authority();
    config.waitSeconds = 60;
    tarvex::Download d;
    d.file = target.fileName();
    d.tempPath = target.dir().filePath(QStringLiteral("Temp.") + d.file);
    d.url = address.toString();
    Host host(d.tempPath, target.filePath());
    const bool http2 = kind == "http2";
    auto transport = http2 ? tarvex::createHttp2(host, config) : tarvex::createHttp(host, config);
    host.onConnected = [&] { transport->fetch(d); };
    const auto t0 = std::chrono::steady_clock::now();
    QTimer::singleShot(0, [&] {
        if (http2) transport->connect();   // CONN, then the BAJA
        else transport->fetch(d);
    });
    const int status = app.exec();
    std::printf("seconds=%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return status;
}

bool writeRandomFile(const std::string& path, unsigned long long bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<unsigned long long> block(1 << 17);   // 1 MiB
    unsigned long long x = 0x9E3779B97F4A7C15ULL;
    for (unsigned long long done = 0; done < bytes && out; done += block.size() * 8) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<unsigned long long>(block.size() * 8, bytes - done)));
    }
    return static_cast<bool>(out);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

struct Figures {
    std::vector<double> seconds;
    long peakKiB = 0;
};

// One package of `mib` MiB: `rounds` rounds of the three downloaders, in a rotating order.
void measure(const kvtest::NginxServer& nginx, const std::string& www, const std::string& out, long long mib, int rounds)
{
    const std::string name = "PAQ.EXE." + std::to_string(mib) + ".ZIP";
    const std::string source = www + "/upd/5.0/" + name;
    const unsigned long long bytes = static_cast<unsigned long long>(mib) << 20;
    if (benchproc::fileSize(source) != static_cast<long long>(bytes) && !writeRandomFile(source, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", source.c_str());
        std::exit(1);
    }
    benchproc::run({"sh", "-c", "cat \"$0\" > /dev/null", source});
    const std::string url = nginx.url().toStdString() + "/upd/5.0/" + name;
    const std::string dest = out + "/" + name;
    // Both transports put the file on the disk before they report it complete; "curl + sync"
    // (curl -o, then the file flushed) does the same, for a comparison like for like.
    const std::vector<std::string> who{"curl -o", "curl + sync", "Http", "Http2"};
    std::map<std::string, Figures> figures;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < who.size(); ++k) {
            const std::string& w = who[(k + static_cast<std::size_t>(round)) % who.size()];
            std::vector<std::string> argv;
            if (w == "curl -o") argv = {"curl", "-s", "-S", "-f", "-o", dest, url};
            else if (w == "curl + sync") argv = {"sh", "-c", "curl -s -S -f -o \"$0\" \"$1\" && sync \"$0\"", dest, url};
            else argv = {benchproc::selfPath(), "--fetch", w == "Http" ? "http" : "http2", url, dest};
            ::unlink(dest.c_str());
            ::sync();
            std::string output;
            const auto r = benchproc::run(argv, &output);
            if (r.exitCode != 0 || benchproc::fileSize(dest) != static_cast<long long>(bytes)) {
                std::fprintf(stderr, "%s failed (exit %d, %lld bytes)\n", w.c_str(), r.exitCode, benchproc::fileSize(dest));
                std::exit(1);
            }
            Figures& f = figures[w];
            f.seconds.push_back(r.seconds);
            f.peakKiB = std::max(f.peakKiB, r.peakKiB);
        }
    }
    ::unlink(dest.c_str());
    const double mb = static_cast<double>(bytes) / 1e6;
    const std::vector<double>& curl = figures["curl -o"].seconds;
    std::printf("%lld MiB package, median of %d rotating rounds (whole processes, sync before each)\n", mib, rounds);
    for (const std::string& w : who) {
        const Figures& f = figures[w];
        std::vector<double> ratios;
        for (std::size_t r = 0; r < f.seconds.size(); ++r) ratios.push_back(curl[r] / f.seconds[r]);
        const double s = median(f.seconds);
        std::vector<double> synced;
        for (std::size_t r = 0; r < f.seconds.size(); ++r) synced.push_back(figures["curl + sync"].seconds[r] / f.seconds[r]);
        std::printf("  %-12s %8.3f s  %7.1f MB/s  %5.2fx curl -o  %5.2fx curl + sync  peak RSS %6.1f MiB\n", w.c_str(),
                    s, mb / s, median(ratios), median(synced), f.peakKiB / 1024.0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    long long size = 1024, small = 128;
    int rounds = 5;
    std::string dir = "/tmp/http_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fetch" && i + 3 < argc) return fetchOnce(argv[i + 1], argv[i + 2], argv[i + 3]);
        if (a == "--size" && i + 1 < argc) size = std::atoll(argv[++i]);
        else if (a == "--small" && i + 1 < argc) small = std::atoll(argv[++i]);
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::printf("http_bench: Http and Http2 against curl -o, one package from nginx on loopback\n\n"
                        "  http_bench [--size MiB (1024)] [--small MiB (128, 0: none)] [--dir DIR (/tmp/http_bench)]"
                        " [--rounds N (5)]\n"
                        "  http_bench --fetch http|http2 URL DEST\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    const std::string www = dir + "/www", out = dir + "/out";
    benchproc::run({"mkdir", "-p", www + "/upd/5.0", out});
    int qargc = 1;
    char name[] = "http_bench";
    char* qargv[] = {name, nullptr};
    QCoreApplication app(qargc, qargv);   // the nginx fixture uses Qt's process and socket classes
    try {
        kvtest::NginxServer nginx(QString::fromStdString(www));
        std::printf("nginx on %s serving %s\n", nginx.hostPort().toLocal8Bit().constData(), www.c_str());
        measure(nginx, www, out, size, rounds);
        if (small > 0 && small != size) measure(nginx, www, out, small, rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
