#pragma once
// A folder that stands for "/" while a program runs, for the tests about the root and the system's
// folders: whatever the program does to "/" happens in that folder, never to the machine.
//
// The program runs in a mount namespace of its own, chrooted into a temporary folder that holds:
// the system's /usr and /etc, read-only (with /bin, /lib, ... as the links they are here); a /dev
// of a few harmless nodes; /proc; the build's programs, read-only; and the test's own folders at
// their own paths, writable. The rest of the machine is out of reach, and the read-only system
// refuses any write that a regressed program would try there.
//
// It needs a mount namespace: root's, or a user namespace that maps the user to root. Where
// neither is allowed, ok() is false and the test must skip: such a test never runs unprotected.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace kvtest {

class RootStandIn {
public:
    // `writable`: the test's folders, reachable at their own paths.
    explicit RootStandIn(const QStringList& writable);

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    // The folder that "/" stands for.
    QString root() const { return dir_.path(); }
    // What the program made in "/": the names at the top of root() besides the frame that this
    // class put there, sorted.
    QStringList made() const;

    // Starts <build>/bin/<program> inside; the process's pid is the program's own.
    std::unique_ptr<QProcess> start(const QString& program, const QStringList& args,
                                    const QProcessEnvironment& env) const;

private:
    QStringList command(const QString& inside) const;

    QTemporaryDir dir_;
    QStringList writable_;
    QStringList frame_;
    QString error_;
};

}  // namespace kvtest
