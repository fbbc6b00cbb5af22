// The rclone runner: what it gives rclone (an argument vector with quillon's settings, no
// credential, no descriptor of the program), what it refuses to run, and how rclone's failures
// read in the log.

#include "rclone.h"
#include "remote_fixture.h"
#include "test_util.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace quillon;
using remotetest::RemoteTest;

namespace {

struct Described {
    int exitCode;
    const char* rcloneText;
    const char* reason;  // what the Spanish line must say
};

}  // namespace

TEST(RcloneReason, RcloneFailuresReadInSpanishWithRclonesOwnWords)
{
    const Described cases[] = {
        {8, "Failed to copyto: Update ReadFrom failed: max transfer limit reached as set by --max-transfer",
         "El remoto no tiene espacio o se superó su cuota"},
        {7, "Failed to copy: googleapi: Error 403: The user's Drive storage quota has been exceeded., storageQuotaExceeded",
         "El remoto no tiene espacio o se superó su cuota"},
        {1, "Failed to create file system for \"nas:c\": NewFs: couldn't connect SSH: ssh: handshake failed: ssh: unable to "
            "authenticate, attempted methods [none password], no supported methods remain",
         "El remoto rechazó las credenciales"},
        {1, "Failed to copy: InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records.",
         "El remoto rechazó las credenciales"},
        {1, "Failed to create file system for \"oficina:x\": didn't find section in config file", "no está en la configuración de rclone"},
        {1, "Failed to load config file: unable to decrypt configuration and not allowed to ask for password - set "
            "RCLONE_CONFIG_PASS to your configuration password",
         "está cifrada y no se dio su contraseña"},
        {1, "Failed to create file system: couldn't connect SSH: dial tcp 127.0.0.1:1: connect: connection refused",
         "rechazó la conexión"},
        {1, "Failed to create file system: dial tcp: lookup nas.example: no such host", "No se encuentra el servidor"},
        {1, "Failed to copy: read tcp 127.0.0.1:40000->127.0.0.1:22: i/o timeout", "no respondió a tiempo"},
        {1, "Failed to copy: Update ReadFrom failed: sftp: \"connection lost\"", "Se cortó la conexión"},
        {1, "Failed to copy: corrupted on transfer: md5 hash differ \"a\" vs \"b\"", "llegó dañado"},
        {3, "Failed to lsjson: directory not found", "No existe en el remoto"},
        {1, "Error: unknown flag: --no-check-dest", "rclone no aceptó la orden"},
        {2, "something new", "rclone terminó con error (código 2)"},
    };
    for (const Described& c : cases) {
        const QString line = Rclone::describe(c.exitCode, QString::fromUtf8(c.rcloneText));
        EXPECT_TRUE(line.startsWith(QString::fromUtf8(c.reason)) || line.contains(QString::fromUtf8(c.reason))) << qPrintable(line);
        EXPECT_TRUE(line.endsWith(QStringLiteral("(rclone: %1)").arg(QString::fromUtf8(c.rcloneText)))) << qPrintable(line);
    }
    EXPECT_EQ(Rclone::describe(5, {}), QStringLiteral("rclone terminó con error (código 5) (rclone terminó con el código 5)"));
}

TEST(RcloneReason, RclonesTextLosesCredentialsAndLineBreaks)
{
    const struct {
        const char* text;
        const char* scrubbed;
    } cases[] = {
        {"Failed to copy: Put \"https://ana:s3cret@dav.example/x\": EOF", "Failed to copy: Put \"https://***@dav.example/x\": EOF"},
        {"bad remote \":s3,secret_access_key=ABCD,region=eu:b\"", "bad remote \":s3,secret_access_key=***,region=eu:b\""},
        {"connection string nas,pass=hunter2:/c refused", "connection string nas,pass=***:/c refused"},
        {"first line\nsecond line", "first line second line"},
        {"ssh: unable to authenticate, attempted methods [none password]", "ssh: unable to authenticate, attempted methods [none password]"},
    };
    for (const auto& c : cases) EXPECT_EQ(Rclone::scrub(QString::fromUtf8(c.text)), QString::fromUtf8(c.scrubbed));
}

TEST_F(RemoteTest, RcloneThatCannotBeRunIsReportedAndNothingRuns)
{
    const QString notAProgram = path(QStringLiteral("rclone-texto"));
    kvtest::writeFile(notAProgram, "no soy un programa\n");
    const struct {
        QString executable;
        QString config;
        QString reason;
    } cases[] = {
        {path(QStringLiteral("no-existe/rclone")), conf_, QStringLiteral("No existe rclone en")},
        {QStringLiteral("bin/rclone"), conf_, QStringLiteral("debe ser absoluta")},
        {QStringLiteral("rclone-que-no-esta-en-el-path"), conf_, QStringLiteral("en el PATH")},
        {notAProgram, conf_, QStringLiteral("no es un programa ejecutable")},
        {QStringLiteral("rclone\n--help"), conf_, QStringLiteral("caracteres de control")},
        {{}, path(QStringLiteral("no-existe.conf")), QStringLiteral("No existe la configuración de rclone")},
        {{}, QStringLiteral("rclone.conf"), QStringLiteral("debe ser absoluta")},
        {{}, local_, QStringLiteral("no es un archivo")},
    };
    for (const auto& c : cases) {
        RcloneSettings s = settings();
        s.executable = c.executable;
        s.config = c.config;
        RcloneCall call;
        call.command = QStringLiteral("lsjson");
        call.operands = QStringList{remote_};
        const RcloneResult r = Rclone(s).run(call);
        EXPECT_EQ(r.end, RcloneEnd::NotStarted) << qPrintable(c.executable);
        EXPECT_TRUE(r.reason.contains(c.reason)) << qPrintable(r.reason);
    }
}

TEST_F(RemoteTest, RcloneGetsQuillonsSettingsNoCredentialAndNoDescriptorOfTheProgram)
{
    const QString secret = QStringLiteral("clave-del-remoto-123");
    const QString obscured = remotetest::obscure(secret);
    addRemote(QStringLiteral("nas"), {QStringLiteral("type = local")});
    const QString args = path(QStringLiteral("args.txt"));
    const QString fds = path(QStringLiteral("fds.txt"));
    RcloneSettings s = settings();
    s.executable = standIn(QStringLiteral("rclone-espia"),
                           QStringLiteral("printf '%s\\n' \"$@\" > '%1'\nls /proc/$$/fd > '%2'\nexec \"$REAL\" \"$@\"").arg(args, fds));
    s.connectTimeoutSecs = 7;
    s.idleTimeoutSecs = 42;
    s.lowLevelRetries = 4;
    s.retries = 2;
    // A descriptor the program holds open without close-on-exec (a connection, a lock, a log).
    const int held = ::open(QFile::encodeName(conf_).constData(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_GE(::dup2(held, 77), 0);
    ::close(held);
    Remote remote(QStringLiteral("nas:") + remote_, s);
    const UploadResult u = remote.upload(makeLocal(QStringLiteral("Ventas20261206_0230.zip"), 1000), QStringLiteral("Ventas20261206_0230.zip"), {});
    ::close(77);
    ASSERT_TRUE(u.outcome.ok()) << qPrintable(u.outcome.error);

    const QStringList given = QString::fromUtf8(kvtest::readFile(args)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& expected : {QStringLiteral("--config"), conf_, QStringLiteral("--ask-password=false"), QStringLiteral("--contimeout"),
                                    QStringLiteral("7s"), QStringLiteral("--timeout"), QStringLiteral("42s"),
                                    QStringLiteral("--low-level-retries"), QStringLiteral("4"), QStringLiteral("--retries"),
                                    QStringLiteral("2"), QStringLiteral("--")})
        EXPECT_TRUE(given.contains(expected)) << qPrintable(expected) << " not in " << qPrintable(given.join(QLatin1Char(' ')));
    // Paths come after "--": nothing there is taken for a flag.
    const qsizetype dashes = given.indexOf(QStringLiteral("--"));
    for (qsizetype i = dashes + 1; i < given.size(); ++i) EXPECT_FALSE(given[i].startsWith(QLatin1Char('-'))) << qPrintable(given[i]);
    const QString all = QString::fromUtf8(kvtest::readFile(args));
    EXPECT_FALSE(all.contains(secret));
    EXPECT_FALSE(all.contains(obscured));
    const QStringList open = QString::fromUtf8(kvtest::readFile(fds)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_FALSE(open.contains(QStringLiteral("77"))) << qPrintable(open.join(QLatin1Char(' ')));
}

TEST_F(RemoteTest, RcloneOutputBeyondItsBoundIsRefused)
{
    RcloneSettings s = settings();
    s.executable = standIn(QStringLiteral("rclone-verborreico"), QStringLiteral("head -c 3000000 /dev/zero"));
    RcloneCall call;
    call.command = QStringLiteral("lsjson");
    call.outputLimit = 1 << 20;
    const RcloneResult r = Rclone(s).run(call);
    EXPECT_EQ(r.end, RcloneEnd::Failed);
    EXPECT_TRUE(r.reason.contains(QStringLiteral("más de 1 MiB"))) << qPrintable(r.reason);
    EXPECT_LE(r.output.size(), 1 << 20);
}

TEST_F(RemoteTest, RcloneIsWaitedForWithoutSpinning)
{
    // However long rclone takes, the wait sleeps between its looks at rclone, the deadline and
    // the stop request: a wait that spins takes a processor from rclone (and its peer) itself.
    RcloneSettings s = settings();
    s.executable = standIn(QStringLiteral("rclone-lento"), QStringLiteral("sleep 2"));
    for (const QDeadlineTimer deadline : {QDeadlineTimer(QDeadlineTimer::Forever), QDeadlineTimer(60000)}) {
        RcloneCall call;
        call.command = QStringLiteral("copyto");
        call.deadline = deadline;
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        const RcloneResult r = Rclone(s).run(call);
        ::getrusage(RUSAGE_THREAD, &after);
        EXPECT_TRUE(r.ok()) << qPrintable(r.reason);
        auto ms = [](const rusage& u) {
            return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
        };
        EXPECT_LT(ms(after) - ms(before), 150.0) << "processor time of the wait, in ms; forever: " << deadline.isForever();
    }
}
