/*
 * Runs a peer as a child process and reads its announcement: the constructor starts the program,
 * polls standard output until a complete LISTENING line arrives, and splits its name=value pairs
 * into values_, which port() and value() read later. Standard error accumulates in stderr_ across
 * calls, so errors() and waitForErrorLine() see everything written so far. stop() ends the peer,
 * both on destruction and on a failed start.
 */
#include "peer_process.h"

#include <QDeadlineTimer>
#include <stdexcept>

namespace kvtest {

PeerProcess::PeerProcess(const QString& program, const QStringList& args, int timeoutMs)
{
    process_.setProgram(program);
    process_.setArguments(args);
    process_.start();
    if (!process_.waitForStarted(timeoutMs))
        throw std::runtime_error(("peer did not start: " + program + " " + process_.errorString()).toStdString());
    // Output can arrive in pieces, so it accumulates across reads; the line is parsed only once
    // its newline has come, never half-written.
    QByteArray out;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        process_.waitForReadyRead(100);
        out += process_.readAllStandardOutput();
        stderr_ += process_.readAllStandardError();
        const qsizetype at = out.indexOf("LISTENING");
        // For "LISTENING port=4242 name=x\n" the split gives LISTENING (no '=', skipped), port to
        // 4242 and name to x; a part starting with '=' is skipped too, since eq must be above 0.
        if (at >= 0 && out.indexOf('\n', at) > at) {
            const QByteArray line = out.mid(at, out.indexOf('\n', at) - at).trimmed();
            for (const QByteArray& part : line.split(' ')) {
                const qsizetype eq = part.indexOf('=');
                if (eq > 0) values_.insert(QString::fromUtf8(part.left(eq)), QString::fromUtf8(part.mid(eq + 1)));
            }
            return;
        }
        // A peer that exited without announcing itself ends the wait at once instead of running
        // out the deadline.
        if (process_.state() == QProcess::NotRunning) break;
    }
    // Stopped before throwing because a constructor that throws never reaches the destructor.
    stop();
    throw std::runtime_error(("peer did not announce itself: " + program + " " + args.join(u' ') + "\n" +
                              QString::fromUtf8(stderr_)).toStdString());
}

PeerProcess::~PeerProcess() { stop(); }

std::unique_ptr<PeerProcess> PeerProcess::python(const QString& script, const QStringList& args, int timeoutMs)
{
    // -u makes Python's output unbuffered, so the LISTENING line reaches the pipe at once instead
    // of waiting in the interpreter's buffer.
    QStringList all{QStringLiteral("-u"), QStringLiteral(KV_TEST_SOURCE_DIR "/peers/") + script};
    all += args;
    return std::make_unique<PeerProcess>(QStringLiteral(KV_PYTHON), all, timeoutMs);
}

QString PeerProcess::errors()
{
    stderr_ += process_.readAllStandardError();
    return QString::fromUtf8(stderr_);
}

QString PeerProcess::waitForErrorLine(const QRegularExpression& line, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Each round rescans all standard error so far, so a line that came before the call
        // matches at once.
        for (const QString& l : errors().split(u'\n')) {
            const QRegularExpressionMatch m = line.match(l);
            if (m.hasMatch()) return m.captured(1);
        }
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) return QString();
        process_.waitForReadyRead(50);
    }
}

void PeerProcess::stop()
{
    if (process_.state() == QProcess::NotRunning) return;
    // Terminate first so the peer can shut down; kill only after three seconds without an end.
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

}  // namespace kvtest
