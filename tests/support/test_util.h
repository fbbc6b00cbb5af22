#pragma once
// Small helpers shared by the tests.

#include "sinks.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace kvtest {

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);
// Sets a file's last-modified time.
void setModified(const QString& path, const QDateTime& when);

// Records status lines and messages.
class RecordingSinks : public kv::StatusSink, public kv::MessageSink {
public:
    QStringList status;
    QStringList messages;     // message texts
    QList<int> styles;
    QList<int> progressPercents;
    void sb_Set(const QString& message) override { status << message; }
    void progress(const QString&, int percent) override { progressPercents << percent; }
    void Msg_Dsp(const QString& message, int style, const QString&) override
    {
        messages << message;
        styles << style;
    }
};

// Path of a built program in <build>/bin.
QString programPath(const QString& name);

}  // namespace kvtest
