#pragma once
// The run history: what every run did with every database of its job, one JSON object a line
// in <program folder>/quillon.Historial.jsonl. Lines are only ever appended, each with one
// write, and never rewritten; past 10 MiB the file becomes quillon.Historial.1.jsonl (the one
// before is dropped) and a new one starts. The file is created readable by its owner only.
//
// It is what the program knows about the files it made: which archive each run of a
// configuration left, and whether it was proven (estado "ok"). The purge and the monitoring
// read it back.
//
// A line: {"cfg":"NOCHE","base":"Ventas","inicio":"2026-12-06T02:30:00+01:00",
//          "fin":"2026-12-06T02:31:12+01:00","estado":"ok","verificacion":"archivo",
//          "archivo":"/bak/Ventas20261206_023000.zip","archivo_real":"/srv/bak/Ventas20261206_023000.zip",
//          "archivo_id":"2049:1234567","bytes":123456,"sha256":"…","copia":"/copias/Ventas.zip",
//          "copia_real":"/copias/Ventas.zip","copia_id":"2050:42","error":null}
// plus "volumenes", "volumenes_real" and "volumenes_id" (every volume, in order) when the
// external archiver split the archive. A file is named as the job spells it and, beside it, by
// what it is: its fully resolved path ("_real") and its device and inode ("_id"), so that a
// file reached through a link or a bind mount is known as the same file.
//
// A line is a flat object (no object inside it), so "{\"" starts a record and nothing else: a
// record glued onto a line cut short is still read.

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quillon {

// What the run proved about a backup before it counted it: the check that ran.
enum class Verificacion {
    Ninguna = 0,       // nothing beyond the file's own checks
    Archivo = 1,       // the server read the backup back (RESTORE VERIFYONLY)
    Restauracion = 2,  // restored under another name and checked (DBCC CHECKDB)
};
QString verificacionText(Verificacion v);  // "ninguna", "archivo", "restauracion"

// What a file was when its line was written: its fully resolved path and its device and inode.
struct Identidad {
    QString real;  // empty: unknown
    QString id;    // "<device>:<inode>"; empty: unknown
    bool known() const { return !id.isEmpty(); }
    // The identity of the file at `path` now (a regular file, reached through any link in the
    // folders); unknown when there is none.
    static Identidad of(const QString& path);
};

struct Registro {
    QString cfg;
    QString base;
    QDateTime inicio;
    QDateTime fin;
    bool ok = false;               // "estado": "ok" or "fallo"
    Verificacion verificacion = Verificacion::Ninguna;
    QString archivo;               // the archive (or the backup file when not compressed); empty: null
    QStringList volumenes;         // every volume of a split archive (more than one)
    qint64 bytes = -1;             // of archivo; -1: null
    QString sha256;                // of archivo, lower-case hex; empty: null
    QString copia;                 // the copy or move destination; empty: null
    QString error;                 // what made it fail; empty: null
    // What the files were when the line was written (unknown on lines of older versions).
    Identidad archivoId;
    QList<Identidad> volumenesId;  // one for each of volumenes
    Identidad copiaId;

    // Fills in the identities of archivo, volumenes and copia from the files as they are now.
    void identify();

    QByteArray toJsonLine() const;  // one line, without its line end
    static std::optional<Registro> fromJsonLine(const QByteArray& line);
};

// A date and time in ISO 8601 with its offset from UTC ("2026-12-06T02:30:00+01:00").
QString isoWithOffset(const QDateTime& t);

// A line of the history that cannot be read as a record: cut by a crash or a full disk,
// written by hand. `text` is the line (or the part of it that is not a record glued on); of a
// line longer than any the program writes, only its first kMaxLineBytes.
struct LineaIlegible {
    QString file;   // the history file it is in
    qint64 number;  // its line number there, from 1
    QByteArray text;
    qint64 bytes;   // the length of the whole line (or part)
};

// How reading the history went.
struct Lectura {
    bool complete = true;  // every file of the history was read (a file that is not there is empty)
    QString why;           // when not: which file and why, for a person
};

class Historial {
public:
    static constexpr qint64 kRotateBytes = 10LL << 20;
    // No history file is read past this: the program rotates at 10 MiB and adds a few KiB a
    // run, so anything larger is not a history it wrote.
    static constexpr qint64 kReadLimitBytes = 32LL << 20;
    // A line longer than this is never one the program wrote: it is not parsed, only looked at.
    static constexpr qint64 kMaxLineBytes = 1LL << 20;

    explicit Historial(QString path) : path_(std::move(path)) {}

    const QString& path() const { return path_; }
    // quillon.Historial.1.jsonl beside it.
    QString rotatedPath() const;

    // Appends one line: one write, then flushed to disk. The file is opened by the rules of the
    // program's own files (never through a link, never a FIFO, only a regular file with no other
    // name). A line starts on a line of its own even when the file's last line was cut short;
    // a write cut short (a full disk, a size limit) is taken back, so no half record stays.
    // Past kRotateBytes the file is rotated; when the rotation cannot be done (something that
    // is not a regular file at the rotated name) the line is still appended and *rotation says
    // why. Throws kv::AppError when the line cannot be written; the file is then as it was.
    void append(const Registro& r, QString* rotation = nullptr) const;

    // Every record of the rotated file and then of the current one, oldest first, without
    // holding the whole history in memory; each line that cannot be read goes to `unreadable`.
    Lectura forEach(const std::function<void(const Registro&)>& record,
                    const std::function<void(const LineaIlegible&)>& unreadable = {}) const;

    // The same, gathered (lines that cannot be read are skipped).
    QList<Registro> read() const;
    // The records of one configuration (names compared without regard to case, as the INI
    // file compares sections).
    QList<Registro> of(const QString& cfg) const;
    // The last proven record of each database of the configuration, by database name.
    QMap<QString, Registro> lastProven(const QString& cfg) const;

private:
    QString path_;
};

}  // namespace quillon
