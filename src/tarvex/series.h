#pragma once
// The highest series of a signed component list that this installation has accepted, for each
// version folder of the server, so that a list signed before it (an old list served again, to
// hold back a fix) is refused.
//
// One file of the program's own in the program folder, Tarvex.series, one line per version
// folder: the series in decimal, a blank, and the version folder ("20261213094500 5.0_w"),
// replaced whole (written beside it, flushed, renamed) at each change. Runs of other system
// versions may share the program folder: each change is made under a lock on the file. Only a
// regular file of a few lines is read; a link, a FIFO, a device or a larger file at the name is
// reported, never followed and never replaced.

#include <QString>

#include <optional>

namespace tarvex {

// The record of signed lists holds one short line per system version.
inline constexpr qint64 kMaxSeriesFileBytes = 64 * 1024;

inline const QString kSeriesFileName = QStringLiteral("Tarvex.series");

class SeriesFile {
public:
    explicit SeriesFile(QString path) : path_(std::move(path)) {}
    const QString& path() const { return path_; }

    // The highest series accepted for the version folder; nothing when none was. False, with the
    // reason in *why, when anything but nothing or a readable file in its form is at the name.
    bool highest(const QString& version, std::optional<quint64>* serie, QString* why) const;
    // Records the series for the version folder (higher or equal to what is there), keeping the
    // other versions' lines, under the lock. False, with the reason in *why, when the file cannot
    // be read, locked or written.
    bool record(const QString& version, quint64 serie, QString* why) const;

private:
    bool read(QList<std::pair<quint64, QString>>* lines, QString* why) const;
    QString path_;
};

}  // namespace tarvex
