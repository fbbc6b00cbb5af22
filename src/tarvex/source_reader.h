#pragma once
// Reading a file of the shared update folder (Directorio) without ever holding the run: the file
// is opened and read in a thread of its own, and the run waits for each block with the same
// silence time-out as a network transfer (EsperaRed). A source that stops answering (a network
// share gone, a disk that hangs) is given up; the thread is left to end by itself.

#include <QByteArray>
#include <QString>
#include <memory>

namespace tarvex {

class SourceReader {
public:
    // Starts opening and reading `path`. Only a regular file is read (a pipe, a device or a
    // folder under the name is refused).
    explicit SourceReader(const QString& path);
    ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    enum class Wait { Block, End, Failed, Pending };
    // Waits at most waitMs for the next block (into *block). Pending: nothing yet, ask again;
    // Failed: error() says why.
    Wait next(QByteArray* block, int waitMs);
    // The file's size once it is open (0 before).
    qint64 size() const;
    QString error() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace tarvex
