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
//          "archivo":"/bak/Ventas20261206_023000.zip","bytes":123456,"sha256":"…",
//          "copia":"/copias/Ventas.zip","error":null}
// plus "volumenes" (every volume, in order) when the external archiver split the archive.

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillon {

// What the run proved about a backup before it counted it.
enum class Verificacion {
    Ninguna = 0,       // nothing beyond the file's own checks
    Archivo = 1,       // the server read the backup back (RESTORE VERIFYONLY)
    Restauracion = 2,  // restored under another name and checked (DBCC CHECKDB)
};
QString verificacionText(Verificacion v);  // "ninguna", "archivo", "restauracion"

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

    QByteArray toJsonLine() const;  // one line, without its line end
    static std::optional<Registro> fromJsonLine(const QByteArray& line);
};

// A date and time in ISO 8601 with its offset from UTC ("2026-12-06T02:30:00+01:00").
QString isoWithOffset(const QDateTime& t);

class Historial {
public:
    static constexpr qint64 kRotateBytes = 10LL << 20;

    explicit Historial(QString path) : path_(std::move(path)) {}

    const QString& path() const { return path_; }
    // quillon.Historial.1.jsonl beside it.
    QString rotatedPath() const;

    // Appends one line (with one write, then flushed to disk). Throws kv::AppError when it
    // cannot be written.
    void append(const Registro& r) const;

    // Every record of the rotated file and then of the current one, oldest first. Lines that
    // cannot be read (cut by a crash, written by hand) are skipped.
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
