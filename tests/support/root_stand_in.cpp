/*
 * Builds a confinement for one program run. The constructor resolves the writable folders, records
 * the names the frame script will place at the top of the temporary root, and runs the frame once
 * with /bin/true to learn whether a mount namespace is available. command() assembles the unshare
 * arguments that run kFrame under /bin/sh, which mounts the pieces into dir_ and then chroots into
 * it and executes the program; start() uses it for real programs. made() lists what appeared at
 * the top of the root beyond the recorded names, and error_ keeps the first failure, which ok()
 * reads.
 */
#include "root_stand_in.h"

#include "test_util.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <unistd.h>

namespace kvtest {

namespace {

// Builds the frame inside the namespace, then becomes the program. Arguments: the root, the
// build's programs folder, the writable folders, "--", the program and its arguments. A failing
// step ends it before the program starts (set -e): never a program half-confined.
const char kFrame[] = R"sh(set -eu
root=$1; bin=$2; shift 2
readonly_bind() { mkdir -p "$root$1"; mount --bind -o ro "$1" "$root$1"; }
readonly_bind /usr
readonly_bind /etc
for l in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$l" ]; then ln -sfn "$(readlink "/$l")" "$root/$l"; fi
done
mkdir -p "$root/dev" "$root/proc" "$root/tmp"
chmod 1777 "$root/tmp"
mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs "$root/dev"
for n in null zero full random urandom; do
  touch "$root/dev/$n"; mount --bind "/dev/$n" "$root/dev/$n"
done
mount -t proc proc "$root/proc" 2>/dev/null || mount --rbind /proc "$root/proc"
readonly_bind "$bin"
while [ "$1" != "--" ]; do
  mkdir -p "$root$1"; mount --bind "$1" "$root$1"; shift
done
shift
exec chroot "$root" "$@"
)sh";

// The first component of an absolute path ("tmp" for "/tmp/x").
QString topOf(const QString& path)
{
    // Section 1 to 1 is the text between the first and second slash: "/tmp/x/y" gives "tmp", while
    // "/" gives an empty string.
    return QDir::cleanPath(path).section(u'/', 1, 1);
}

}  // namespace

RootStandIn::RootStandIn(const QStringList& writable)
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder for the stand-in root");
        return;
    }
    // canonicalFilePath() is empty for a path that does not exist, which the next check relies on;
    // it also resolves links, so the binds use real paths.
    for (const QString& w : writable) writable_ << QFileInfo(w).canonicalFilePath();
    if (writable_.contains(QString())) {
        error_ = QStringLiteral("a writable folder of the test does not exist: ") + writable.join(u' ');
        return;
    }
    // frame_ must name every top-level entry the script makes, or made() would blame it on the
    // program: usr, etc, dev, proc, tmp, the top of the programs folder, the library links and the
    // tops of the writable folders.
    frame_ = {QStringLiteral("usr"), QStringLiteral("etc"), QStringLiteral("dev"), QStringLiteral("proc"),
              QStringLiteral("tmp"), topOf(QFileInfo(programPath(QStringLiteral("quillon"))).path())};
    for (const char* l : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"})
        if (QFileInfo(QStringLiteral("/") + QLatin1String(l)).isSymLink()) frame_ << QLatin1String(l);
    for (const QString& w : writable_) frame_ << topOf(w);
    // Several folders can share a top, for example a build and a writable folder both under /home.
    frame_.removeDuplicates();

    // The frame is tried once, with a program that does nothing, before the test relies on it.
    QProcess probe;
    probe.setProgram(QStringLiteral("unshare"));
    probe.setArguments(command(QStringLiteral("/bin/true")));
    probe.start();
    // A probe that does not exit with 0 within thirty seconds means the namespace or a mount
    // failed; its standard error says which.
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        probe.kill();
        probe.waitForFinished(2000);
        error_ = QStringLiteral("no mount namespace for a stand-in root: ") +
                 QString::fromLocal8Bit(probe.readAllStandardError()).trimmed();
        return;
    }
    // Right after the probe the root holds only frame names, so anything else found later comes
    // from the program under test.
    if (!made().isEmpty()) error_ = QStringLiteral("the stand-in root is not empty: ") + made().join(u' ');
}

QStringList RootStandIn::command(const QString& inside) const
{
    // Private propagation keeps the mounts made inside from reaching the host's mount table.
    QStringList args{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private")};
    // Without root, a user namespace maps the user to root inside so that mount and chroot are
    // permitted.
    if (::geteuid() != 0) args << QStringLiteral("--map-root-user");
    // The order matches the script: "sh" fills $0, then the root, the programs folder, each
    // writable folder, "--" and the program.
    args << QStringLiteral("/bin/sh") << QStringLiteral("-c") << QString::fromLatin1(kFrame) << QStringLiteral("sh")
         << dir_.path() << QFileInfo(programPath(QStringLiteral("quillon"))).path() << writable_ << QStringLiteral("--")
         << inside;
    return args;
}

QStringList RootStandIn::made() const
{
    QStringList out = QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                  QDir::Name);
    // Only top-level names are compared, so writes inside a frame folder are not reported here.
    out.removeIf([this](const QString& name) { return frame_.contains(name); });
    return out;
}

std::unique_ptr<QProcess> RootStandIn::start(const QString& program, const QStringList& args,
                                             const QProcessEnvironment& env) const
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(env);
    p->setProgram(QStringLiteral("unshare"));
    // The program's own arguments come after "--", so the script's loop over writable folders
    // never consumes them.
    p->setArguments(command(programPath(program)) + args);
    p->start();
    p->waitForStarted(10000);
    return p;
}

}  // namespace kvtest
