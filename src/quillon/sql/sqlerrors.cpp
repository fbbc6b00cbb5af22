#include "sqlerrors.h"

#include <QRegularExpression>

namespace quillon {

namespace {

QString serverShown(const SqlErrorContext& c)
{
    return c.server.trimmed().isEmpty() ? QStringLiteral("local") : c.server.trimmed();
}

QString databaseShown(const SqlErrorContext& c)
{
    return c.database.isEmpty() ? QStringLiteral("de la copia") : QStringLiteral("\"") + c.database + QLatin1Char('"');
}

// The operating system's code and reason in a backup device error, as the server gives them:
// "... Operating system error 5(Access is denied.)." or "Write on "..." failed: 112(There is not
// enough space on the disk.)".
struct OsReason {
    int code = -1;
    QString text;
};

OsReason osReason(const QString& description)
{
    static const QRegularExpression re(QStringLiteral("(?:Operating system error|failed:)\\s*(\\d+)\\s*\\((.*?)\\)\\.?(?:\\s|$)"));
    const QRegularExpressionMatch m = re.match(description);
    if (!m.hasMatch()) return {};
    return {m.captured(1).toInt(), m.captured(2).trimmed()};
}

// The disk of the backup folder is full: Windows' ERROR_DISK_FULL (112) and
// ERROR_HANDLE_DISK_FULL (39), ENOSPC (28) of a server on Linux, or the reason says so.
bool diskFull(const OsReason& os)
{
    return os.code == 112 || os.code == 39 || os.code == 28 ||
           os.text.contains(QStringLiteral("not enough space"), Qt::CaseInsensitive) ||
           os.text.contains(QStringLiteral("no space left"), Qt::CaseInsensitive);
}

// A backup file the server could not open (to write it, or to read it back), write or read.
QString backupFileText(const QString& failed, const QString& description, const SqlErrorContext& c)
{
    const OsReason os = osReason(description);
    const QString file = c.file.isEmpty() ? QString() : QLatin1Char(' ') + c.file;
    QString text = QStringLiteral("El servidor SQL Server no pudo ") + failed + QStringLiteral(" el archivo de backup") + file;
    if (!os.text.isEmpty()) text += QStringLiteral(": el sistema del servidor dijo \"") + os.text + QStringLiteral("\"");
    text += QStringLiteral(". ");
    if (diskFull(os))
        text += QStringLiteral("El disco de la carpeta de backup está lleno: libere espacio en ese disco de la máquina del "
                               "servidor o elija otra carpeta. ");
    else if (os.code == 2 || os.code == 3)
        text += QStringLiteral("La carpeta no existe en la máquina del servidor SQL Server. ");
    else if (os.code == 5 || os.text.contains(QStringLiteral("denied"), Qt::CaseInsensitive))
        text += QStringLiteral("La cuenta del servicio de SQL Server no tiene permiso para crear archivos en esa carpeta. ");
    text += QStringLiteral("La carpeta de backup es una carpeta de la máquina del servidor SQL Server (no de este equipo, "
                           "salvo que sean el mismo), y quien escribe en ella es la cuenta del servicio de SQL Server: "
                           "debe existir allí y esa cuenta debe poder crear archivos en ella");
    return text;
}

QString unreachableText(const SqlErrorContext& c)
{
    QString text = QStringLiteral("No se pudo conectar con el servidor SQL Server ") + serverShown(c) +
                   QStringLiteral(". Compruebe el nombre del servidor y el puerto (1433 si no se indica otro, en la forma "
                                  "servidor,puerto), que el servicio de SQL Server esté en marcha y acepte conexiones "
                                  "TCP/IP (protocolo TCP/IP habilitado en la configuración de red del servidor) y que "
                                  "ningún cortafuegos bloquee el puerto");
    if (c.server.contains(QLatin1Char('\\')))
        text += QStringLiteral("; para una instancia con nombre, que el servicio SQL Server Browser esté en marcha y el "
                               "puerto UDP 1434 abierto, o indique el puerto de la instancia");
    return text;
}

QString lostText(const SqlErrorContext& c)
{
    return QStringLiteral("Se perdió la conexión con el servidor SQL Server ") + serverShown(c) +
           QStringLiteral(". Compruebe la red entre este equipo y el servidor y que el servicio de SQL Server siga en "
                          "marcha, y vuelva a conectar");
}

QString checkdbText()
{
    return QStringLiteral("DBCC CHECKDB encontró errores en la restauración de prueba: la base de datos puede estar dañada "
                          "en el servidor. Revise el resultado de CHECKDB antes de fiarse de este backup, y conserve los "
                          "anteriores");
}

}  // namespace

QString sqlErrorExplanation(qint64 number, const QString& description, const SqlErrorContext& c)
{
    // The consistency errors of DBCC CHECKDB (8900 to 8999: 8928 a page that could not be
    // processed, 8939 a table error, 8989 the count at the end, ...).
    if (number >= 8900 && number <= 8999) return checkdbText();
    switch (number) {
    // The server cannot be reached.
    case 20002:  // connection failed
    case 20008:  // unable to open socket
    case 20009:  // unable to connect: the server is unavailable or does not exist
        return unreachableText(c);
    case 20013:  // unknown host
        return QStringLiteral("No se encuentra en la red el equipo del servidor SQL Server ") + serverShown(c) +
               QStringLiteral(". Compruebe el nombre del servidor y que este equipo lo resuelva (DNS o /etc/hosts)");

    // The login.
    case 18456:
        return QStringLiteral("El servidor SQL Server ") + serverShown(c) +
               QStringLiteral(" rechazó el inicio de sesión. Compruebe el usuario y la contraseña, y que el servidor admita "
                              "la autenticación de SQL Server (modo de autenticación \"SQL Server y Windows\")");
    case 18452:
        return QStringLiteral("El servidor SQL Server solo admite la autenticación de Windows: active la autenticación de "
                              "SQL Server (modo \"SQL Server y Windows\") en el servidor y reinicie su servicio");
    case 18470:
        return QStringLiteral("El inicio de sesión está deshabilitado en el servidor SQL Server: habilítelo o use otro usuario");
    case 18486:
        return QStringLiteral("El inicio de sesión está bloqueado en el servidor SQL Server por demasiados intentos "
                              "fallidos: desbloquéelo en el servidor o use otro usuario");
    case 18487:
    case 18488:
        return QStringLiteral("La contraseña del inicio de sesión ha caducado o debe cambiarse en el servidor SQL Server: "
                              "cámbiela allí y póngala aquí");
    case 4064:
        return QStringLiteral("El servidor SQL Server no puede abrir la base de datos predeterminada del usuario: compruebe "
                              "que exista y esté en línea, o cambie la base de datos predeterminada del inicio de sesión");

    // Time-outs and a lost connection.
    case 20003:
        return QStringLiteral("El servidor SQL Server ") + serverShown(c) +
               QStringLiteral(" no respondió a tiempo. Compruebe la red y la carga del servidor");
    case 20004:  // read from the server failed
    case 20006:  // write to the server failed
    case 20017:  // unexpected end of the data from the server
    case 20047:  // the connection is dead or closed
        return lostText(c);

    // The backup file.
    case 3201:
        return backupFileText(QStringLiteral("abrir"), description, c);
    case 3202:
        return backupFileText(QStringLiteral("escribir"), description, c);
    case 3203:
        return backupFileText(QStringLiteral("leer"), description, c);
    case 3013:
        return description.startsWith(QStringLiteral("BACKUP"))
                   ? QStringLiteral("El servidor SQL Server interrumpió el backup de la base de datos ") + databaseShown(c) +
                         QStringLiteral(". Revise el registro de errores del servidor")
                   : QStringLiteral("El servidor SQL Server interrumpió la comprobación del backup. Revise el registro de "
                                    "errores del servidor");

    // The backup read back.
    case 3183:  // a checksum does not match
    case 3189:  // damage to the backup set
    case 3241:  // the media family is incorrectly formed
    case 3242:
    case 3243:
        return QStringLiteral("El servidor SQL Server encontró dañado el archivo de backup, o no es un backup completo: no "
                              "sirve para restaurar. Compruebe el disco de la carpeta de backup en la máquina del servidor y "
                              "repita el backup");
    // The database.
    case 911:
        return QStringLiteral("El servidor SQL Server ") + serverShown(c) +
               QStringLiteral(" no tiene la base de datos ") + databaseShown(c) +
               QStringLiteral(". Compruebe su nombre, letra a letra: puede haberse borrado o cambiado de nombre");
    case 4060:
        return QStringLiteral("El servidor SQL Server no puede abrir la base de datos ") + databaseShown(c) +
               QStringLiteral(". Compruebe que exista, que esté en línea y que el usuario tenga acceso a ella");
    case 942:
        return QStringLiteral("La base de datos ") + databaseShown(c) +
               QStringLiteral(" está fuera de línea en el servidor SQL Server: póngala en línea para hacer su backup");
    case 922:  // being recovered
    case 927:  // being restored
    case 945:  // files inaccessible
        return QStringLiteral("El servidor SQL Server no puede abrir la base de datos ") + databaseShown(c) +
               QStringLiteral(" (se está recuperando o restaurando, o no encuentra sus archivos). Compruebe su estado en "
                              "el servidor");
    default:
        return QString();
    }
}

kv::AppError explained(kv::AppError error, const SqlErrorContext& context)
{
    if (!error.explanation().isEmpty()) return error;
    const QString text = sqlErrorExplanation(error.number(), error.description(), context);
    if (!text.isEmpty()) error.explain(text);
    return error;
}

}  // namespace quillon
