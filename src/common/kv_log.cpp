#include "kv_log.h"

#include "error.h"
#include "program.h"
#include "textcodec.h"

#include <QDir>
#include <QFile>
#include <QLocale>

#include <cerrno>

namespace kv {

namespace {

void appendLine(const QString& file, const QString& line)
{
    QFile out(file);
    // Unbuffered, so that a failing write shows in the call that made it and nothing of the
    // line is left in a buffer to be written later.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        throw AppError(75, QStringLiteral("No se puede abrir el log ") + QDir::toNativeSeparators(file) +
                               QStringLiteral(": ") + out.errorString());
    }
    const qint64 before = out.size();
    const QByteArray bytes = textToBytes(line) + "\r\n";
    errno = 0;
    if (out.write(bytes) != bytes.size()) {
        // A disk that fills up in the middle of the line: take back the part that was written,
        // so the file never ends in half a line.
        const int cause = errno;
        const QString why = cause != 0 ? qt_error_string(cause) : out.errorString();
        out.resize(before);
        throw AppError(75, QStringLiteral("No se puede escribir el log ") + QDir::toNativeSeparators(file) +
                               QStringLiteral(": ") + why);
    }
    out.close();
}

}  // namespace

QString datedLogName(const QString& prefix)
{
    const QDate day = clock().now().date();
    return programFolder() + QLatin1Char('/') + prefix + day.toString(QStringLiteral("yyyyMMdd")) +
           QStringLiteral(".log");
}

void WriteLog(const QString& message, const QString& logFile, const QString& prefix, bool addTime)
{
    const QString file = logFile.isEmpty() ? datedLogName(prefix) : logFile;
    const QString line = addTime
        ? clock().now().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")) + QLatin1Char(':') + message
        : message;
    appendLine(file, line);
}

void WriteLog(const QString& message, const QString& prefix, bool addTime)
{
    const QString file = datedLogName(prefix);
    QString line = message;
    if (addTime) {
        const QDateTime now = clock().now();
        const QLocale locale = QLocale::system();
        line = locale.toString(now.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
               locale.toString(now.time(), QLocale::LongFormat) + QLatin1Char(':') + message;
    }
    appendLine(file, line);
}

}  // namespace kv
