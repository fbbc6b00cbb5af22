#pragma once
// The journal of an install: what an install that is interrupted (a kill, a power cut) needs for
// the next start of the program to undo it, or to finish it once it was committed.
//
// It lives in the install's folder inside the fix folder (kInstallFolder), as the file "diario",
// replaced whole at each change of phase (written beside it as "diario.nuevo", flushed, renamed
// over it, the folder flushed), so that it is always one of its versions, whole:
//
//     tarvex-instalacion 2
//     fase moviendo
//     raiz-nueva
//     carpeta Ayuda
//     archivo 0 1835012 PROG.EXE
//     archivo 3 1835015 Ayuda/AYUDA.HLP
//     fin
//
// "fase": preparando (files are being staged; the fix folder has not been touched), moviendo (the
// files are being moved in; each "archivo n inodo ruta" is the staged file nuevos/n, whose inode
// number is `inodo`, that goes to ruta, whatever was there kept aside as apartados/n first),
// confirmada (everything is in place; what was kept aside is only to be deleted). "raiz-nueva":
// the fix folder itself was created by the install. "carpeta": a folder the install creates,
// parents before children. Paths are relative to the fix folder, percent-encoded (anything but
// letters, digits and "-._~/").
//
// A journal is the program's own only when it is whole and every line is of this form: each path
// made of plain names (no empty part, no "." or "..", no NUL or other control character, no name
// of the program's own files), below the fix folder; anything else is refused whole.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvex::install {

struct Journal {
    enum Phase { Preparing, Moving, Committed };
    struct Move {
        int n = 0;        // name of the staged file in nuevos/ and of the kept-aside one in apartados/
        QString path;     // where it goes, relative to the fix folder
        quint64 ino = 0;  // the staged file's inode number: the same file once it is in place
    };
    Phase phase = Preparing;
    bool rootNew = false;
    QStringList folders;
    QList<Move> moves;

    QByteArray encode() const;
    // The lines encode() writes for a folder and for a move.
    static QByteArray folderLine(const QString& folder);
    static QByteArray moveLine(const Move& m);
    // Nothing when the text is not a whole journal of this form (*why says what is wrong).
    static std::optional<Journal> decode(const QByteArray& text, QString* why);
};

inline const char kJournalName[] = "diario";
inline const char kJournalNewName[] = "diario.nuevo";
inline const char kStagedFolder[] = "nuevos";
inline const char kAsideFolder[] = "apartados";

// The largest journal read or written: 64 bytes for each of 131,072 files, far beyond any update
// (a line is about 40 bytes). An install whose journal would be larger is refused before it
// starts; a larger file at the journal's name is not the program's.
inline constexpr qint64 kMaxJournalBytes = 8 * 1024 * 1024;

// A path as a journal may name it (see above): empty when it may, else why not.
QString journalPathProblem(const QString& path);

// Whether an open file or folder of the install's folder can be the program's own: made by this
// user (the one whose run made it) and writable by nobody else. Empty when it can, else why not.
QString ownershipProblem(int fd);

// Writes the journal into the install's folder (an open descriptor) as described above. Returns
// the errno of the first failure, 0 when it is on disk.
int writeJournal(int folderFd, const Journal& j);
// Reads it, within kMaxJournalBytes, a line at a time; only a regular file with no other name,
// made by this user and writable by nobody else, is taken. Nothing when there is none (*err 0)
// or it cannot be read (*err set, *why too when it is not a journal of the program's).
std::optional<Journal> readJournal(int folderFd, int* err, QString* why);

// Whether the text of a "diario.nuevo" left without a "diario" is (a beginning of) the journal
// that an install writes first, before it touches anything: what a kill between writing it and
// renaming it leaves. *rootNew: the complete text says the install made the fix folder.
bool isFirstJournal(const QByteArray& text, bool* rootNew);

}  // namespace tarvex::install
