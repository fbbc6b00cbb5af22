#pragma once
// The texts an FTP server and the settings hand to the FTP component: the server name, the
// directory listing (MLSD, or LIST in the Unix and the DOS/IIS form), and the reply to PWD.
// Everything here is input from outside: what does not parse is refused, never guessed.

#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

namespace tarvex {

// One file of a remote folder, as the last listing gave it.
struct FtpFileEntry {
    QString name;
    QDateTime date;   // invalid when the server did not give one that parses
    qint64 size = 0;
};

// The server of the setting Srv: "host", "host:port", "[v6 address]", "[v6 address]:port", or a
// bare IPv6 address; an "ftp://" in front and a "/" at the end are allowed. The port is 21 unless
// one is given.
struct FtpServer {
    QString host;   // without brackets
    int port = 21;
    // The host and port as they go into an ftp:// address (IPv6 in brackets).
    QString authority() const;
};
std::optional<FtpServer> parseFtpServer(const QString& text);

// One line of an MLSD answer ("fact=value;...; name"). Only plain files give an entry.
std::optional<FtpFileEntry> parseMlsdLine(QByteArrayView line);
// One line of a LIST answer, in the Unix form ("-rw-r--r-- 1 own grp 2048 Dec 13 01:36 NAME")
// or the DOS/IIS form ("12-13-24  01:36AM  2048 NAME"). Only plain files give an entry. A Unix
// date without a year is placed in the year that keeps it from lying in the future of `now`.
std::optional<FtpFileEntry> parseListLine(QByteArrayView line, const QDateTime& now);
// A whole listing; lines that are no plain file are left out.
QList<FtpFileEntry> parseListing(QByteArrayView body, bool mlsd, const QDateTime& now);

// The folder named by a 257 reply: 257 "/5.0_w" is the current directory ("" stands for ").
std::optional<QString> parseDirectoryReply(QByteArrayView line);

}  // namespace tarvex
