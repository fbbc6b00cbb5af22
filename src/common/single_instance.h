#pragma once
// One running copy of a program per user and program folder.
//
// The copy that starts first holds a lock (flock) on a file in a folder that only the user can
// use: $XDG_RUNTIME_DIR/<program> when XDG_RUNTIME_DIR is a private folder of the user's, else
// <temporary folder>/<program>-<uid>, created with mode 0700. The folder is trusted only when it
// is a real folder (not a link), owned by the user and closed to everybody else; nobody else can
// then take the lock or put a socket of their own in its place. The first copy also listens on
// a local socket in that folder, through which a later start asks it to bring its window to the
// front. The lock goes with the process, however it ends.

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kv {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class State {
        First,      // this is the only copy: it holds the lock and listens
        Running,    // another copy holds the lock
        Unchecked,  // no private folder could be had (problem() says why); nothing is held
    };

    SingleInstance(const QString& program, const QString& programFolder, QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    State state() const { return state_; }
    QString problem() const { return problem_; }
    // The private folder in use (empty when none could be had).
    QString folder() const { return folder_; }
    QString socketPath() const { return socketPath_; }

    // Asks the running copy to bring its window to the front. True when it was asked.
    bool activateRunning();

    // The name of the lock ("<key>.lock") and of the socket ("<key>.sock") in the folder: one
    // per user and program folder.
    static QString key(const QString& program, const QString& programFolder);

    // Whether a folder can be trusted as private: a real folder, owned by this user, with no
    // permission for group or others. False with the reason.
    static bool isPrivateFolder(const QString& path, QString* why);

signals:
    // A later start asked this copy to bring its window to the front.
    void activationRequested();

private:
    State state_ = State::Unchecked;
    QString problem_;
    QString folder_;
    QString socketPath_;
    int lockFd_ = -1;
    QLocalServer server_;
};

}  // namespace kv
