#pragma once
// Private profile strings: one value of one section of one INI file per call, with the
// behaviour of the Windows profile-string service. Section and key names are matched without
// regard to case; every call opens and closes the file; nothing is cached.

#include <QString>

namespace kv {

// The read buffer of each program (terminating NUL included): the longest value a read
// returns is one character less.
constexpr int kIniBufferQuillon = 1024;
constexpr int kIniBufferTarvex = 255;

// Set once at start-up by each program; the default is the backup program's buffer.
void setIniReadBuffer(int chars);
int iniReadBuffer();

// The stored value of the key, or the default when the file, the section or the key is
// missing; either way cut to the read buffer and trimmed of blanks (spaces only). A file that
// cannot be read counts as missing.
QString ReadIniValue(const QString& file, const QString& section, const QString& key,
                     const QString& defaultValue = QString());
// The same, without the read buffer's limit: for values that must never be cut short (a list
// of names).
QString ReadIniValueWhole(const QString& file, const QString& section, const QString& key,
                          const QString& defaultValue = QString());
// Booleans and integers arrive in their ordinary text form ("True"/"False", decimal).
QString ReadIniValue(const QString& file, const QString& section, const QString& key, bool defaultValue);
QString ReadIniValue(const QString& file, const QString& section, const QString& key, int defaultValue);
// A text literal as the default is a text (UTF-8), never a Boolean: without this overload the
// pointer would convert to bool and a missing key would read as "True".
QString ReadIniValue(const QString& file, const QString& section, const QString& key, const char* defaultValue);
// Any other pointer as the default is refused at compile time for the same reason.
template <typename T>
QString ReadIniValue(const QString& file, const QString& section, const QString& key, const T* defaultValue) = delete;

// Writes the value, creating the file, the section and the key as needed and replacing an
// existing value; everything else in the file is kept byte for byte. The file is replaced
// atomically. A new file is created readable and writable by its owner only (INI files hold
// stored passwords); an existing file keeps its mode. Returns non-zero on success, 0 when the
// file cannot be written.
qint16 WriteIniValue(const QString& file, const QString& section, const QString& key, const QString& value);

// The text form of a Boolean, as the programs store and pass it.
inline QString boolText(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace kv
