#pragma once
// Text at the boundary. Files are written in UTF-8; bytes that are not valid UTF-8 are read
// as Windows-1252, the code page of files carried over from Windows installations.

#include <QByteArray>
#include <QString>

namespace kv {

// Bytes of a file (or of one line of it) to text: UTF-8 when the bytes are valid UTF-8,
// otherwise Windows-1252. A leading UTF-8 byte-order mark is dropped.
QString bytesToText(QByteArrayView bytes);

// Text to the bytes written to files: UTF-8.
QByteArray textToBytes(const QString& text);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(QByteArrayView bytes);

// Windows-1252 alone, for callers that know the bytes are in that code page.
QString fromWindows1252(QByteArrayView bytes);

// Text from outside (a server's list line, a server's answer) as a log line may show it: every
// control or formatting character (CR and LF among them, which would start a line of their own
// in the log) written as "\x0d" or "\u{202e}", and a text longer than maxChars cut there with
// "… (N caracteres)" after it.
QString printable(const QString& text, qsizetype maxChars = 200);
// True when the text holds an ASCII control character (a NUL, a line break, an escape, DEL): a
// setting that names a file or a folder and holds one is a damaged value.
bool hasControlChars(QStringView text);

// The longest path or name printable() shows whole in a message.
constexpr qsizetype kPrintablePath = 4096;

}  // namespace kv
