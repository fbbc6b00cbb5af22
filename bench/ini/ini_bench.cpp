// ini_bench: how long quillon takes over a large configurations file.
//
//   ini_bench [--configs N] [--dbs-bytes N] [--rounds N] [--quillon PATH]
//
// Two generated files, each written in UTF-8 and in UTF-16LE (with its byte-order mark):
//   - N configurations (3,000 by default) of every key the window writes; the last one is used;
//   - one configuration whose database list ("DBs") is about 1 MB of names, none of which a
//     server lists (the slowest case of the selection).
// For each, in this process, on the offscreen platform: the unattended start's look-up of the
// configuration (Cfg_Exs), the window's load of the list and of the configuration (its selection
// included), the run's check of the values (Cfg_Chk) and a save of the configuration (Cfg_Grd).
// Then, for the configurations file, whole "quillon B:<Cfg>" processes against a server that
// refuses at once (loopback, a closed port): start-up to the end of the failed run. (Not for the
// long list: a run does work for each of its databases, here 90,000 lines of history.) Medians of
// the rounds.

#include "benchproc.h"
#include "frmQuillon.h"
#include "mMain.h"
#include "program.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// One configuration's section as the window writes it.
QString section(const QString& name, const QString& server, const QString& dbs, const QString& bak)
{
    QString s = QLatin1Char('[') + name + QStringLiteral("]\r\n");
    const QList<QPair<QString, QString>> keys{
        {QStringLiteral("Svr"), server},          {QStringLiteral("DBs"), dbs},          {QStringLiteral("PthBak"), bak},
        {QStringLiteral("Zip"), QStringLiteral("1")},     {QStringLiteral("Elm"), QStringLiteral("1")},
        {QStringLiteral("BrrZipFch"), QStringLiteral("1")}, {QStringLiteral("Ds"), QStringLiteral("5")},
        {QStringLiteral("Cop"), QStringLiteral("0")},     {QStringLiteral("Mov"), QStringLiteral("0")},
        {QStringLiteral("PrfSvr"), QStringLiteral("1")},  {QStringLiteral("CopA"), bak},
        {QStringLiteral("NomArchCopA"), QStringLiteral("CopiaDB")}, {QStringLiteral("ExePos"), QStringLiteral("0")},
        {QStringLiteral("Cmd"), QString()},               {QStringLiteral("UsaRAR"), QStringLiteral("0")},
        {QStringLiteral("WinRARPth"), QString()},         {QStringLiteral("WinRARPmt"), QStringLiteral("a -vn700M")},
        {QStringLiteral("WinRARPrb"), QStringLiteral("t")}, {QStringLiteral("Checksum"), QStringLiteral("1")},
        {QStringLiteral("Verif"), QStringLiteral("1")},   {QStringLiteral("Conservar"), QStringLiteral("1")},
        {QStringLiteral("CopHist"), QStringLiteral("0")}};
    for (const auto& [k, v] : keys) s += k + QLatin1Char('=') + v + QStringLiteral("\r\n");
    return s + QStringLiteral("\r\n");
}

struct Shape {
    const char* title;
    QString text;  // the file
    QString cfg;   // the configuration used
    bool wholeRun; // also timed as whole unattended runs
};

QByteArray encode(const QString& text, bool utf16)
{
    if (!utf16) return text.toUtf8();
    QStringEncoder enc(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    return enc(text);
}

struct Figures {
    double lookup = 0, load = 0, check = 0, save = 0, process = 0;
    long peakKiB = 0;
};

Figures measure(const QString& home, const QByteArray& bytes, const QString& cfg, int rounds, const std::string& quillon)
{
    const QString ini = home + QStringLiteral("/quillon.INI");
    std::vector<double> lookup, load, check, save, process;
    long peak = 0;
    for (int r = 0; r < rounds; ++r) {
        QFile f(ini);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) std::abort();
        f.close();
        lookup.push_back(seconds([&] {
            if (!quillon::Cfg_Exs(cfg)) std::abort();
        }));
        quillon::frmQuillon w;
        w.NoEsReg = true;  // no connection as it loads
        w.vcpCfg = cfg;
        load.push_back(seconds([&] {
            w.LCfg_Crg();
            w.Cfg_Crg(cfg);
        }));
        check.push_back(seconds([&] {
            if (!w.Cfg_Chk().isEmpty()) std::abort();
        }));
        save.push_back(seconds([&] {
            if (!w.Cfg_Grd(cfg)) std::abort();
        }));
        if (!quillon.empty()) {
            // The file as it was, then a whole unattended run.
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) std::abort();
            f.close();
            std::string out;
            const auto run = benchproc::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "QUILLON_HOME=" + home.toStdString(), quillon,
                                             "B:" + cfg.toStdString()},
                                            &out);
            process.push_back(run.seconds);
            peak = std::max(peak, run.peakKiB);
        }
    }
    return {median(lookup), median(load), median(check), median(save), process.empty() ? -1 : median(process), peak};
}

}  // namespace

int main(int argc, char** argv)
{
    int configs = 3000, rounds = 3;
    long dbsBytes = 1000000;
    std::string quillon;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "falta el valor de %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--configs")
            configs = std::stoi(next());
        else if (a == "--dbs-bytes")
            dbsBytes = std::stol(next());
        else if (a == "--rounds")
            rounds = std::stoi(next());
        else if (a == "--quillon")
            quillon = next();
        else {
            std::fprintf(stderr, "uso: ini_bench [--configs N] [--dbs-bytes N] [--rounds N] [--quillon PATH]\n");
            return 2;
        }
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    quillon::setProgramPaths(home.path(), QStringLiteral("quillon"));
    kv::setProgramFolder(home.path());
    qputenv("KV_REGISTRY_FILE", (home.path() + QStringLiteral("/registry.reg")).toLocal8Bit());
    // The whole runs: no search for servers, a login that is refused at once.
    QFile ajustes(home.path() + QStringLiteral("/quillon.Ajustes.INI"));
    if (!ajustes.open(QIODevice::WriteOnly) ||
        ajustes.write("[Ajustes]\r\nServidoresBuscar=127.0.0.1\r\nEsperaBusqueda=50\r\nEsperaConexion=2\r\n") < 0)
        return 1;
    ajustes.close();
    QTcpServer closed;
    if (!closed.listen(QHostAddress::LocalHost)) return 1;
    const QString server = QStringLiteral("127.0.0.1,") + QString::number(closed.serverPort());
    closed.close();
    const QString bak = home.path() + QStringLiteral("/bak/");
    QDir().mkpath(bak);

    QString many = QStringLiteral("[Cfgs]\r\n");
    for (int i = 0; i < configs; ++i) many += QStringLiteral("Cfg%1=C%1\r\n").arg(i);
    many += QStringLiteral("\r\n");
    for (int i = 0; i < configs; ++i) many += section(QStringLiteral("C%1").arg(i), server, QStringLiteral("Ventas, Compras"), bak);

    QStringList names;
    qsizetype length = 0;
    for (int i = 0; length < dbsBytes; ++i) {
        names << QStringLiteral("Base%1").arg(i, 7, 10, QLatin1Char('0'));
        length += names.last().size() + 2;
    }
    const QString big = QStringLiteral("[Cfgs]\r\nCfg0=Grande\r\n\r\n") + section(QStringLiteral("Grande"), server, names.join(QStringLiteral(", ")), bak);

    const Shape shapes[] = {
        {"configuraciones", many, QStringLiteral("C%1").arg(configs - 1), true},
        {"DBs grande", big, QStringLiteral("Grande"), false},
    };
    std::printf("%d configuraciones (%s); DBs de %ld bytes (%lld nombres); mediana de %d rondas, en segundos\n", configs,
                "la última elegida", long(length), static_cast<long long>(names.size()), rounds);
    std::printf("%-16s %-9s %9s %10s %10s %10s %10s %10s %10s\n", "archivo", "forma", "bytes", "Cfg_Exs", "carga", "Cfg_Chk",
                "Cfg_Grd", "B:<Cfg>", "pico MiB");
    for (const Shape& s : shapes)
        for (bool utf16 : {false, true}) {
            const QByteArray bytes = encode(s.text, utf16);
            const Figures f = measure(home.path(), bytes, s.cfg, rounds, s.wholeRun ? quillon : std::string());
            std::printf("%-16s %-9s %9lld %10.3f %10.3f %10.3f %10.3f %10.3f %10.1f\n", s.title, utf16 ? "UTF-16LE" : "UTF-8",
                        static_cast<long long>(bytes.size()), f.lookup, f.load, f.check, f.save, f.process, f.peakKiB / 1024.0);
            std::fflush(stdout);
        }
    return 0;
}
