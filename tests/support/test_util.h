#pragma once
// Small helpers shared by the tests.

#include "sinks.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>

namespace kvtest {

// A file's bytes; empty when it cannot be read.
QByteArray readFile(const QString& path);
// Writes a file whole, creating its folder; throws when it cannot.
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

// Bytes that do not repeat (so that a misplaced or missing part shows), the same for a seed.
QByteArray randomBytes(qsizetype size, quint32 seed);

// Polls done every 20 ms (without running the event loop) until it holds: false when it still
// does not after timeoutMs.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000);

// A port on 127.0.0.1 where nothing listens now (free for a server a test starts, or refused to
// a client); 0 when none could be had.
int closedLoopbackPort();

// Path of a built program in <build>/bin.
QString programPath(const QString& name);

// What Python's zipfile, a zip reader apart from ours, finds in an archive: "ok" when it holds
// exactly one entry, every entry passes its CRC test and the entry's data is the original
// file's; else what differs.
QString pythonZipReads(const QString& archive, const QString& original);

}  // namespace kvtest
