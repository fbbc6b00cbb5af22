#include "kv_log.h"

#include "error.h"
#include "program.h"
#include "textcodec.h"

#include <QDir>
#include <QFile>
#include <QLocale>

namespace kv {

namespace {

void appendLine(const QString& file, const QString& line)
{
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append)) {
        throw AppError(75, QStringLiteral("No se puede abrir el log ") + QDir::toNativeSeparators(file) +
                               QStringLiteral(": ") + out.errorString());
    }
    const QByteArray bytes = textToBytes(line) + "\r\n";
    if (out.write(bytes) != bytes.size() || !out.flush()) {
        throw AppError(75, QStringLiteral("No se puede escribir el log ") + QDir::toNativeSeparators(file) +
                               QStringLiteral(": ") + out.errorString());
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
