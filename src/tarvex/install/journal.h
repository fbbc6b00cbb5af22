#pragma once
// The journal of an install: what an install that is interrupted (a kill, a power cut) needs for
// the next start of the program to undo it, or to finish it once it was committed.
//
// It lives in the install's folder inside the fix folder (kInstallFolder), as the file "diario",
// replaced whole at each change of phase (written beside it, flushed, renamed over it, the
// folder flushed), so that it is always one of its versions, whole:
//
//     tarvex-instalacion 1
//     fase moviendo
//     raiz-nueva
//     carpeta Ayuda
//     archivo 0 PROG.EXE
//     archivo 3 Ayuda/AYUDA.HLP
//     fin
//
// "fase": preparando (files are being staged; the fix folder has not been touched), moviendo (the
// files are being moved in; each "archivo n ruta" is the staged file nuevos/n that goes to ruta,
// whatever was there kept aside as apartados/n first), confirmada (everything is in place; what
// was kept aside is only to be deleted). "raiz-nueva": the fix folder itself was created by the
// install. "carpeta": a folder the install creates, parents before children. Paths are relative
// to the fix folder, percent-encoded (anything but letters, digits and "-._~/").

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvex::install {

struct Journal {
    enum Phase { Preparing, Moving, Committed };
    struct Move {
        int n = 0;     // name of the staged file in nuevos/ and of the kept-aside one in apartados/
        QString path;  // where it goes, relative to the fix folder
    };
    Phase phase = Preparing;
    bool rootNew = false;
    QStringList folders;
    QList<Move> moves;

    QByteArray encode() const;
    // Nothing when the text is not a whole journal of this form (*why says what is wrong).
    static std::optional<Journal> decode(const QByteArray& text, QString* why);
};

inline const char kJournalName[] = "diario";
inline const char kJournalNewName[] = "diario.nuevo";
inline const char kStagedFolder[] = "nuevos";
inline const char kAsideFolder[] = "apartados";

// Writes the journal into the install's folder (an open descriptor) as described above. Returns
// the errno of the first failure, 0 when it is on disk.
int writeJournal(int folderFd, const Journal& j);
// Reads it; nothing when there is none (*err 0) or it cannot be read (*err set, *why too when it
// is not a journal).
std::optional<Journal> readJournal(int folderFd, int* err, QString* why);

}  // namespace tarvex::install
