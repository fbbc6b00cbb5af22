#pragma once
// The component list LSTCOMP.TXT and the version numbers compared against the registry.
//
// A list line is "name|version": the name of a component (PROG.EXE), "|", and the server's
// version, whose leading decimal number counts. The name comes from the server and becomes a
// file name, a registry value name and part of an address, so it is checked before anything
// uses it.

#include <QString>
#include <optional>

namespace tarvex {

inline const QString kListName = QStringLiteral("LSTCOMP.TXT");
// Bounds that no real list reaches: a larger list is refused whole, before it is read.
inline constexpr qint64 kMaxListBytes = 4 * 1024 * 1024;
inline constexpr int kMaxListLines = 10000;

struct ListLine {
    enum Kind {
        Empty,      // blank: skipped without a word
        Invalid,    // reported as "Formato Inválido:" and skipped
        Component   // a component to compare
    };
    Kind kind = Empty;
    QString text;        // the line trimmed of blanks
    QString name;        // N, as written before the first "|"
    qint32 version = 0;  // V, the server's version
};

// Reads one line of the list.
ListLine parseListLine(const QString& raw);

// Whether a component name from a list can name a file of the working folder and its package: a
// name, one "." and an extension, nothing that leaves the folder (see sign::nameProblem for the
// rules, which the publisher's tool applies too). A line whose name is not one is "Formato
// Inválido:" and skipped, however the versions compare.
bool isSafeComponentName(const QString& name);

// The installed version from the registry text (5.0.123 gives 123): the part after the second
// ".", rounded to a whole number; 0 when the text has fewer than two ".". Throws kv::AppError
// when that part is not a number (13) or does not fit 32 bits (6).
qint32 localVersion(const QString& component, const QString& registryText);

// The commands that fetch and clean up version V of component N ("PROG.EXE", 13):
// "BAJA:PROG.EXE.13.ZIP" and "LIMP:PROG.13". Throws kv::AppError when N has no ".".
QString downloadCommand(const QString& name, qint32 version);
QString cleanupCommand(const QString& name, qint32 version);

// A package file of the working folder as the clean-up reads its name.
struct PackageName {
    QString base;                 // up to the first ".", upper case
    QString component;            // up to the second ".", upper case (PROG.EXE)
    std::optional<double> version;  // the number after the second ".", when a further "." follows
};
PackageName packageName(const QString& fileName);

}  // namespace tarvex
