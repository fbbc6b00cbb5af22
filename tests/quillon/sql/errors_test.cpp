// The errors of the client library and of the server explained in Spanish for the administrator,
// with the number and the original text kept: the table, and the component's own errors against
// the TDS peer.

#include "sql_fixture.h"
#include "test_util.h"
#include "sqlerrors.h"

#include <QTemporaryDir>

using namespace quillon;
using namespace sqltest;

namespace {

// Each case only checks that the Spanish text contains the listed parts, so wording around them
// may change.
TEST(SqlErrorTable, TheCommonErrorsSayWhatToCheck)
{
    // The names in the explanation come from this context, not from the server's description. In
    // "folder missing" the description says 'D:\Copias\Ventas', but the expected text names
    // D:/Copias/Ventas20260101_0200 from the context's file.
    const SqlErrorContext ctx{QStringLiteral("db01,1433"), QStringLiteral("Ventas"), QStringLiteral("D:/Copias/Ventas20260101_0200")};
    struct Case {
        const char* what;
        qint64 number;
        QString description;
        SqlErrorContext context;
        QStringList says;  // the explanation holds each of these
    } cases[] = {
        {"unreachable", 20009, QStringLiteral("Unable to connect: Adaptive Server is unavailable or does not exist"), ctx,
         {QStringLiteral("No se pudo conectar con el servidor SQL Server db01,1433."), QStringLiteral("el nombre del servidor y el puerto"),
          QStringLiteral("TCP/IP"), QStringLiteral("cortafuegos")}},
        {"unreachable, a named instance", 20009, QStringLiteral("Unable to connect: the SQL Server Browser of db01 does not give the port of instance CONTA"),
         {QStringLiteral("db01\\CONTA"), {}, {}},
         {QStringLiteral("servidor SQL Server db01\\CONTA."), QStringLiteral("SQL Server Browser"), QStringLiteral("UDP 1434")}},
        {"connection failed", 20002, QStringLiteral("Adaptive Server connection failed"), ctx, {QStringLiteral("No se pudo conectar")}},
        {"the local server", 20009, QString(), {}, {QStringLiteral("servidor SQL Server local.")}},
        {"unknown host", 20013, QStringLiteral("Unknown host machine name."), ctx,
         {QStringLiteral("No se encuentra en la red el equipo del servidor SQL Server db01,1433")}},
        {"login", 18456, QStringLiteral("Login failed for user 'sa'."), ctx,
         {QStringLiteral("rechazó el inicio de sesión"), QStringLiteral("el usuario y la contraseña"),
          QStringLiteral("autenticación de SQL Server")}},
        {"Windows logins only", 18452, QStringLiteral("Login failed. The login is from an untrusted domain"), ctx,
         {QStringLiteral("solo admite la autenticación de Windows")}},
        {"login disabled", 18470, QStringLiteral("Login failed for user 'sa'. Reason: The account is disabled."), ctx,
         {QStringLiteral("deshabilitado")}},
        {"time-out", 20003, QStringLiteral("Adaptive Server connection timed out"), ctx, {QStringLiteral("no respondió a tiempo")}},
        {"read failed", 20004, QStringLiteral("Read from the server failed"), ctx,
         {QStringLiteral("Se perdió la conexión con el servidor SQL Server db01,1433"), QStringLiteral("la red")}},
        {"write failed", 20006, QStringLiteral("Write to the server failed"), ctx, {QStringLiteral("Se perdió la conexión")}},
        {"end of data", 20017, QStringLiteral("Unexpected EOF from the server"), ctx, {QStringLiteral("Se perdió la conexión")}},
        {"dead connection", 20047, QStringLiteral("The connection to the server was lost"), ctx, {QStringLiteral("Se perdió la conexión")}},
        {"folder missing", 3201,
         QStringLiteral("Cannot open backup device 'D:\\Copias\\Ventas'. Operating system error 3(The system cannot find the path "
                        "specified.). BACKUP DATABASE is terminating abnormally."),
         ctx,
         {QStringLiteral("no pudo abrir el archivo de backup D:/Copias/Ventas20260101_0200"),
          QStringLiteral("el sistema del servidor dijo \"The system cannot find the path specified.\""),
          QStringLiteral("La carpeta no existe en la máquina del servidor SQL Server"),
          QStringLiteral("una carpeta de la máquina del servidor SQL Server"), QStringLiteral("la cuenta del servicio de SQL Server"),
          QStringLiteral("poder crear archivos")}},
        {"access denied", 3201,
         QStringLiteral("Cannot open backup device 'D:\\Copias\\Ventas'. Operating system error 5(Access is denied.)."), ctx,
         {QStringLiteral("\"Access is denied.\""), QStringLiteral("no tiene permiso para crear archivos")}},
        {"disk full", 3202,
         QStringLiteral("Write on \"D:\\Copias\\Ventas\" failed: 112(There is not enough space on the disk.) BACKUP DATABASE is "
                        "terminating abnormally."),
         ctx,
         {QStringLiteral("no pudo escribir el archivo de backup"), QStringLiteral("\"There is not enough space on the disk.\""),
          QStringLiteral("El disco de la carpeta de backup está lleno")}},
        {"disk full on Linux", 3202, QStringLiteral("Write on \"/var/opt/mssql/x\" failed: 28(No space left on device)"), ctx,
         {QStringLiteral("está lleno")}},
        {"read back", 3203, QStringLiteral("Read on \"D:\\Copias\\Ventas\" failed: 23(Data error (cyclic redundancy check).)"), ctx,
         {QStringLiteral("no pudo leer el archivo de backup"), QStringLiteral("\"Data error (cyclic redundancy check).\"")}},
        {"damaged", 3189, QStringLiteral("Damage to the backup set was detected."), ctx,
         {QStringLiteral("encontró dañado el archivo de backup"), QStringLiteral("no sirve para restaurar")}},
        {"check found errors", 8989, QStringLiteral("CHECKDB found 0 allocation errors and 2 consistency errors in database 'x'."), ctx,
         {QStringLiteral("DBCC CHECKDB encontró errores")}},
        {"verification terminated", 3013, QStringLiteral("VERIFY DATABASE is terminating abnormally."), ctx,
         {QStringLiteral("interrumpió la comprobación del backup")}},
        {"terminated", 3013, QStringLiteral("BACKUP DATABASE is terminating abnormally."), ctx,
         {QStringLiteral("interrumpió el backup de la base de datos \"Ventas\"")}},
        {"no such database", 911, QStringLiteral("Database 'Ventas' does not exist."), ctx,
         {QStringLiteral("no tiene la base de datos \"Ventas\"")}},
        {"cannot open the database", 4060, QStringLiteral("Cannot open database \"Ventas\" requested by the login."), ctx,
         {QStringLiteral("no puede abrir la base de datos \"Ventas\""), QStringLiteral("en línea")}},
        {"offline", 942, QStringLiteral("Database 'Ventas' cannot be opened because it is offline."), ctx,
         {QStringLiteral("está fuera de línea")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server, database and file of the call are passed in with the number and text, so the
        // advice can name them.
        const QString text = sqlErrorExplanation(c.number, c.description, c.context);
        // On failure the whole explanation is printed together with the part it lacks.
        for (const QString& part : c.says) EXPECT_TRUE(text.contains(part)) << text.toStdString() << "\nlacks: " << part.toStdString();
        // One kind of advice: a full disk is not also a missing folder.
        if (c.number == 3202) {
            // The Linux and Windows disk-full texts both carry 3202. Neither may also produce
            // missing-folder advice, which would contain "no existe".
            EXPECT_FALSE(text.contains(QStringLiteral("no existe"))) << text.toStdString();
        }
    }
    // Numbers the table does not know are reported as they came.
    for (qint64 number : {0, 102, 20019, 20194, 18, 53})
        EXPECT_EQ(sqlErrorExplanation(number, QStringLiteral("x"), ctx), QString()) << number;
}

TEST(SqlErrorTable, TheReportKeepsTheNumberAndTheOriginalText)
{
    // 20194 is not in the table, so the report is only the description followed by the number in
    // brackets.
    const kv::AppError plain(20194, QStringLiteral("No backup has been prepared"));
    EXPECT_EQ(explained(plain, {}).text(), QStringLiteral("No backup has been prepared (20194)"));
    // explained() looks the number up with this context. The description stays the server's text,
    // and the explanation is added in front of it.
    const kv::AppError login = explained(kv::AppError(18456, QStringLiteral("Login failed for user 'sa'.")), {QStringLiteral("db01"), {}, {}});
    EXPECT_EQ(login.description(), QStringLiteral("Login failed for user 'sa'."));
    // With an explanation, the report has the form "explanation (number: description)".
    EXPECT_EQ(login.text(), login.explanation() + QStringLiteral(" (18456: Login failed for user 'sa'.)"));
    // An explanation given by the component itself is kept.
    kv::AppError own(20003, QStringLiteral("The backup reported no progress for 5 seconds"));
    // 20003 is in the table as a time-out ("no respondió a tiempo"). The explanation set here must
    // still win over the table's.
    own.explain(QStringLiteral("El backup no avanzó"));
    EXPECT_EQ(explained(own, {}).text(), QStringLiteral("El backup no avanzó (20003: The backup reported no progress for 5 seconds)"));
}


// What the component throws comes explained, for the server, the database and the file of the call.
TEST(SqlErrorsOfTheComponent, ComeExplainedForTheirServerDatabaseAndFile)
{
    // Writes to the backup of the "Roto" database fail on the peer, which gives the disk-full case
    // below.
    auto peer = startPeer({QStringLiteral("--database"), QStringLiteral("Roto"), QStringLiteral("--fail-write"), QStringLiteral("Roto")});
    QTemporaryDir folder;
    auto sql = createSqlServer(SqlOptions{});
    // The closed port's address is used as the server name, so the explanation must repeat it
    // exactly as it was passed to Connect.
    const QString closed = local(kvtest::closedLoopbackPort());

    const kv::AppError refused = errorOf([&] { sql->Connect(closed, QStringLiteral("sa"), QStringLiteral("secreto")); });
    EXPECT_EQ(refused.number(), 20009);
    // The server name ends the first sentence, followed by a period.
    EXPECT_TRUE(refused.explanation().startsWith(QStringLiteral("No se pudo conectar con el servidor SQL Server ") + closed + u'.'))
        << refused.text().toStdString();
    // The server's own description is kept at the end, after the number.
    EXPECT_TRUE(refused.text().endsWith(QStringLiteral(" (20009: ") + refused.description() + u')'));

    const kv::AppError login = errorOf([&] { sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("mala")); });
    EXPECT_EQ(login.number(), 18456);
    EXPECT_TRUE(login.text().contains(QStringLiteral("rechazó el inicio de sesión"))) << login.text().toStdString();
    EXPECT_TRUE(login.text().endsWith(QStringLiteral("(18456: Login failed for user 'sa'.)"))) << login.text().toStdString();
    // The wrong password "mala" must not leak into the explained text.
    EXPECT_FALSE(login.text().contains(QStringLiteral("mala")));

    sql->Connect(local(peer->port()), QStringLiteral("sa"), QStringLiteral("secreto"));
    // This folder inside the temporary directory is never created, so the peer answers 3201. The
    // explanation names the full path from the call.
    const QString noFolder = QDir(folder.path()).filePath(QStringLiteral("no-existe/Años20260101_0200"));
    sql->SetBackup(BackupRequest{QStringLiteral("BackUp_x"), QStringLiteral("Años"), noFolder, 2});
    const kv::AppError device = errorOf([&] { sql->SQLBackup(); });
    EXPECT_EQ(device.number(), 3201);
    // The path is the one from the BackupRequest, not the shorter name in the server's message.
    EXPECT_TRUE(device.explanation().startsWith(QStringLiteral("El servidor SQL Server no pudo abrir el archivo de backup ") + noFolder))
        << device.text().toStdString();
    EXPECT_TRUE(device.explanation().contains(QStringLiteral("La carpeta no existe en la máquina del servidor")));

    const QString roto = QDir(folder.path()).filePath(QStringLiteral("Roto20260101_0200"));
    sql->SetBackup(BackupRequest{QStringLiteral("BackUp_y"), QStringLiteral("Roto"), roto, 2});
    // The peer fails the write for Roto, giving 3202 and the full-disk advice.
    const kv::AppError full = errorOf([&] { sql->SQLBackup(); });
    EXPECT_EQ(full.number(), 3202);
    EXPECT_TRUE(full.explanation().contains(QStringLiteral("El disco de la carpeta de backup está lleno"))) << full.text().toStdString();
    EXPECT_TRUE(full.text().endsWith(QStringLiteral("(3202: ") + full.description() + u')'));

    // A later call names its own database, not the file of the backup before it.
    const kv::AppError missing = errorOf([&] { sql->DatabaseName(QStringLiteral("Compras")); });
    // The context follows each call: this lookup names its own database.
    EXPECT_TRUE(missing.explanation().contains(QStringLiteral("no tiene la base de datos \"Compras\""))) << missing.text().toStdString();
    // "Roto" must not show up, so the database and file of the earlier backup are not carried
    // over.
    EXPECT_FALSE(missing.text().contains(QStringLiteral("Roto")));
}

}  // namespace
