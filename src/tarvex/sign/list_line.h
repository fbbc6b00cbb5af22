#pragma once
// A line of the component list LSTCOMP.TXT, as far as signing and checking packages need it.
//
//     PROG.EXE|13
//     PROG.EXE|13|sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
//
// The name, "|", the version, and optionally further fields, each after its own "|". The version
// is the leading decimal number of the text after the first "|", so a program that knows nothing
// of the further fields reads the same version from both lines above. The field "sha256=" holds
// the SHA-256 of the component's package N.V.ZIP in 64 hex digits. Fields it does not know are
// kept and ignored, so that later fields can be added the same way.
//
// These functions take one line as text (a line of the file decoded, or its bytes as Latin-1:
// every character they look at is ASCII, so both give the same structure).

#include <QString>
#include <QStringView>

#include <optional>

namespace tarvex::sign {

// Blanks (spaces only) removed from both ends, as the list reader trims a line.
QStringView trimLine(QStringView line);

// The server's version of a component from the text after the first "|" of its line: the
// leading decimal number ("." as its only decimal mark, blanks and tabs before it skipped, an
// optional sign; whatever follows the number is ignored, "|sha256=..." included), rounded to the
// nearest whole number with halves to the even neighbour, exactly as written (no binary
// floating point on the way). No number gives 0. Nothing when the result does not fit a 32-bit
// signed integer.
std::optional<qint32> listVersion(QStringView afterBar);

// The package of version V of component N: N & "." & V & ".ZIP", V in decimal without leading
// zeros (PROG.EXE and 13 give PROG.EXE.13.ZIP).
QString packageFileName(const QString& name, qint32 version);

// The expected hash of a line.
struct LineHash {
    enum State {
        Absent,     // no "sha256" field
        Present,    // hex holds the 64 digits, in lower case
        Malformed   // the field is there but is not "sha256=" and 64 hex digits, or it is there twice
    };
    State state = Absent;
    QString hex;
};
LineHash lineHash(QStringView line);

// The line with its hash field set to hex (64 hex digits, written in lower case): the name, "|"
// and the version text exactly as they stand, then "|sha256=" and the hash, then the line's
// other further fields in their order; any earlier sha256 field is dropped. Blanks before the
// name are kept, blanks at the end are dropped. The line must hold a "|".
QString lineWithHash(QStringView line, QStringView hex);

// The longest component name (bytes of UTF-8): its package, "Temp." & name & "." & version &
// ".ZIP", must still fit a file name.
inline constexpr qsizetype kMaxComponentName = 200;

// Why a component name from a list cannot name a file of the working folder: a path separator
// ("/" or "\"), "..", ":" (a drive), a control character, more than one ".", a name that begins
// with "Temp." in any case (the prefix of the downloads in progress, whose leftovers LTMP
// deletes), or more than kMaxComponentName bytes. The program reports such a line as "Formato
// Inválido:" and skips it. Empty when there is none (a name without "." passes: the program
// then cannot name its package, and says so).
QString nameSafetyProblem(QStringView name);

// Why a component name cannot be published: empty, a problem of nameSafetyProblem, or other
// than a base name, one "." and an extension (PROG.EXE). The program reports such a line as
// "Formato Inválido:", cannot name its package, or cannot tell its packages from others'. Empty
// when the name is fine.
QString nameProblem(QStringView name);

}  // namespace tarvex::sign
