#pragma once
// The lock that keeps two runs off one working folder: an exclusive flock on a file of the
// folder, held for the length of a run. The kernel releases it when the process ends, however
// it ends, so a killed run never leaves a stale lock behind.

#include <QString>

namespace tarvex {

inline const QString kLockName = QStringLiteral(".tarvex.lock");

class WorkLock {
public:
    enum Result { Acquired, Busy, Failed };

    WorkLock() = default;
    ~WorkLock() { release(); }
    WorkLock(const WorkLock&) = delete;
    WorkLock& operator=(const WorkLock&) = delete;

    // Takes the lock of the folder without waiting. Busy when another process (or another
    // WorkLock) holds it; Failed with the reason in *error when the lock file cannot be opened.
    // Without `create`, a folder without a lock file (no run ever worked there) is left as it is
    // and Acquired is returned, with nothing held.
    Result acquire(const QString& folder, QString* error, bool create = true);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace tarvex
