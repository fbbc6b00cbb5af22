/*
 * Keeps one copy of a program per user and program folder, and lets a later copy ask the first one
 * to come forward. The constructor finds a private folder and derives a key from the user and the
 * folder. On POSIX it takes an exclusive flock on <key>.lock: the holder becomes First and listens
 * on <key>.sock, while a copy that finds the lock taken becomes Running and may call
 * activateRunning to connect. Each incoming connection emits activationRequested. The lock lasts
 * until the destructor closes its descriptor.
 */
#include "single_instance.h"

#include "sysfile.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kv {

namespace {

// Sent by activateRunning; the server side reacts to the connection itself and does not read these
// bytes.
const QByteArray kActivate = "ACTIVAR\n";

#ifdef Q_OS_UNIX
QString uidText() { return QString::number(::geteuid()); }
#else
QString uidText() { return qEnvironmentVariable("USERNAME"); }
#endif

// The private folder: created when missing, then checked.
bool privateFolder(const QString& program, QString* folder, QString* why)
{
    // XDG_RUNTIME_DIR is used only when it passes the same private-folder checks; otherwise the
    // temp folder gets a per-user name such as <program>-1000.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString ignored;
    if (!runtime.isEmpty() && SingleInstance::isPrivateFolder(runtime, &ignored))
        *folder = QDir(runtime).filePath(program);
    else
        *folder = QDir(QDir::tempPath()).filePath(program + QLatin1Char('-') + uidText());
#ifdef Q_OS_UNIX
    // Mode 0700 makes a new folder owner-only; EEXIST is accepted because an existing folder still
    // has to pass the owner and mode checks below.
    if (::mkdir(QFile::encodeName(*folder).constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("no se pudo crear la carpeta %1: %2").arg(*folder, errnoText(errno));
        return false;
    }
#else
    QDir().mkpath(*folder);
#endif
    return SingleInstance::isPrivateFolder(*folder, why);
}

}  // namespace

QString SingleInstance::key(const QString& program, const QString& programFolder)
{
    // The same uid and cleaned folder always give the same key: uid 1000 with /opt/app/ hashes
    // "1000:/opt/app", and 16 hex digits of its SHA-1 follow the program name.
    const QByteArray id = uidText().toUtf8() + ':' + QDir::cleanPath(programFolder).toUtf8();
    return program + QLatin1Char('-') +
           QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha1).toHex().left(16));
}

bool SingleInstance::isPrivateFolder(const QString& path, QString* why)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    // lstat rather than stat, so a symbolic link fails the directory check instead of being
    // followed.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        *why = QStringLiteral("la carpeta %1 no está disponible: %2").arg(path, errnoText(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("%1 no es una carpeta").arg(path);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("la carpeta %1 es de otro usuario (uid %2)").arg(path, QString::number(st.st_uid));
        return false;
    }
    // Any group or other permission bit rejects the folder; mode 0755 is reported as "permisos
    // 755".
    if ((st.st_mode & 077) != 0) {
        *why = QStringLiteral("la carpeta %1 está abierta a otros usuarios (permisos %2)")
                   .arg(path, QString::number(st.st_mode & 07777, 8));
        return false;
    }
    return true;
#else
    if (!QFileInfo(path).isDir()) {
        *why = QStringLiteral("%1 no es una carpeta").arg(path);
        return false;
    }
    return true;
#endif
}

SingleInstance::SingleInstance(const QString& program, const QString& programFolder, QObject* parent)
    : QObject(parent)
{
    QString folder;
    // On failure problem_ holds the reason and state_ is not set here.
    if (!privateFolder(program, &folder, &problem_)) return;
    folder_ = folder;
    const QString key = SingleInstance::key(program, programFolder);
    socketPath_ = QDir(folder_).filePath(key + QStringLiteral(".sock"));
#ifdef Q_OS_UNIX
    const QString lockPath = QDir(folder_).filePath(key + QStringLiteral(".lock"));
    // O_NOFOLLOW refuses a symbolic link at the lock path; the descriptor stays open because the
    // flock lasts only as long as it does.
    lockFd_ = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        problem_ = QStringLiteral("no se pudo abrir %1: %2").arg(lockPath, errnoText(errno));
        return;
    }
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, meaning another copy runs; any
    // other error only sets problem_.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        if (err == EWOULDBLOCK) {
            state_ = State::Running;
        } else {
            problem_ = QStringLiteral("no se pudo bloquear %1: %2").arg(lockPath, errnoText(err));
        }
        return;
    }
#endif
    state_ = State::First;
    // Whatever socket is there was left by a copy that ended abruptly: the lock says so.
    QLocalServer::removeServer(socketPath_);
    // Restricts connections to the same user.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(socketPath_)) {
        // Activation is then not possible; the single copy still is.
        qWarning("%s: %s", qPrintable(socketPath_), qPrintable(server_.errorString()));
        return;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_.nextPendingConnection()) {
            // Each socket deletes itself once the other side disconnects, which activateRunning
            // does right after writing.
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            emit activationRequested();
        }
    });
}

SingleInstance::~SingleInstance()
{
    if (server_.isListening()) server_.close();
#ifdef Q_OS_UNIX
    // Closing the descriptor releases the flock, so the next copy to start becomes First.
    if (lockFd_ >= 0) ::close(lockFd_);
#endif
}

bool SingleInstance::activateRunning()
{
    if (state_ != State::Running) return false;
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    // Each wait is bounded by one second; a copy that holds the lock but could not listen makes
    // this return false.
    if (!socket.waitForConnected(1000)) return false;
    socket.write(kActivate);
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    // True once connected, whether or not the write finished within its second.
    return true;
}

}  // namespace kv
