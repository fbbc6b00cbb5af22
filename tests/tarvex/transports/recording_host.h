#pragma once
// The run as the transports (Http, Http2, Ftp) see it, for tests: it records every host call,
// writes the lines the run writes for an end ("!!Archivo ... incompleto", the success line, the
// abandon line, "Error: "), and does with the temporary file what the run does (rename it over
// the final name when complete, delete it when short), so that a test checks the log lines in
// order and the files left behind.
//
// It also checks the rules of the contract, failing the test when one is broken: no host call
// from inside connect() or fetch(), and no more than one end per connect() and per fetch()
// (waitEnds() sees that none is missing).

#include "ownfile.h"
#include "qt_print.h"
#include "transport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

#include <cstdio>

namespace tarvextest {

struct Message {
    QString text;
    int style = 0;
    QString title;
};

class RecordingHost : public tarvex::TransportHost {
public:
    QStringList lines;         // the log: the transport's lines and those the run writes for it
    QStringList statuses;      // every text given to the status label
    QList<Message> messages;
    QStringList failures;      // noteFailure: failures that did not end the command
    QStringList ends;          // "connected", "complete", "short R/E", "checked", "abandon", "stop"
    int starts = 0;            // connect() and fetch() calls made through start()/fetch()
    std::function<void()> afterEnd;   // runs inside the end call, as the run's hand-on does
    tarvex::RemoteCheck checked;      // the answer of the last check

    // The file being fetched and where it lands.
    tarvex::Download current;
    QString finalPath;
    qint64 maxBytes = 0;       // the bound of the next fetches (Download::maxBytes)

    // Starts a fetch of `file` from `base` (an address ending in "/"; empty over Ftp, which
    // fetches from the folder CONN changed to) into `folder`.
    void fetch(tarvex::Transport& t, const QString& base, const QString& folder, const QString& file)
    {
        current.file = file;
        current.tempPath = QDir(folder).filePath(QStringLiteral("Temp.") + file);
        current.url = base + file;
        current.remoteName = file.toUpper();
        current.maxBytes = maxBytes;
        finalPath = QDir(folder).filePath(file);
        ++starts;
        inside_ = true;
        t.fetch(current);
        inside_ = false;
    }
    // A dry run's check of `file` at `base` (see fetch). False when the transport cannot ask.
    bool check(tarvex::Transport& t, const QString& base, const QString& file)
    {
        current.file = file;
        current.tempPath.clear();
        current.url = base + file;
        current.remoteName = file.toUpper();
        ++starts;
        inside_ = true;
        const bool asked = t.check(current);
        inside_ = false;
        if (!asked) --starts;
        return asked;
    }
    void connect(tarvex::Transport& t)
    {
        ++starts;
        inside_ = true;
        t.connect();
        inside_ = false;
    }

    // Lets the event loop run until every start has had its end (or the deadline passes).
    bool waitEnds(int timeoutMs = 60000) { return waitFor([&] { return ends.size() >= starts; }, timeoutMs); }

    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        }
        return true;
    }

    void Log_Msg(const QString& text) override
    {
        checkOutside("Log_Msg");
        lines << text;
    }
    void setStatus(const QString& text) override
    {
        checkOutside("setStatus");
        statuses << text;
    }
    void message(const QString& text, int style, const QString& title) override
    {
        checkOutside("message");
        messages << Message{text, style, title};
    }
    void noteFailure(const QString& why) override
    {
        checkOutside("noteFailure");
        failures << why;
    }
    void connected() override { end(QStringLiteral("connected")); }
    void downloadComplete(const QString& successLine) override
    {
        // Renamed over the old file, which is never deleted first.
        if (std::rename(QFile::encodeName(current.tempPath).constData(), QFile::encodeName(finalPath).constData()) != 0)
            ADD_FAILURE() << "cannot put " << current.tempPath.toStdString() << " in place";
        if (!successLine.isEmpty()) lines << successLine;
        end(QStringLiteral("complete"));
    }
    void downloadShort(qint64 received, qint64 expected) override
    {
        lines << QStringLiteral("!!Archivo ") + current.file + QStringLiteral(" incompleto, reintentar (") +
                     QString::number(received) + u'/' + QString::number(expected) + u')';
        // As the run does: only a file a download made goes, never a link or a second name.
        kv::removeOwnFile(current.tempPath);
        end(QStringLiteral("short ") + QString::number(received) + u'/' + QString::number(expected));
    }
    void remoteChecked(const tarvex::RemoteCheck& answer) override
    {
        checked = answer;
        end(QStringLiteral("checked"));
    }
    void abandonRun(const QString& line) override
    {
        lines << line;
        end(QStringLiteral("abandon"));
    }
    void stopRun(const QString& description) override
    {
        lines << QStringLiteral("Error: ") + description;
        end(QStringLiteral("stop"));
    }

private:
    void checkOutside(const char* call)
    {
        if (inside_) ADD_FAILURE() << call << " called from inside connect() or fetch()";
    }
    void end(const QString& what)
    {
        checkOutside(what.toUtf8().constData());
        ends << what;
        if (ends.size() > starts) ADD_FAILURE() << "more ends than starts: " << ends.join(u',').toStdString();
        if (afterEnd) afterEnd();
    }

    bool inside_ = false;
};

}  // namespace tarvextest
