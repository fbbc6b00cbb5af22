#pragma once
// Private profile strings: values of sections of INI files, with the behaviour of the Windows
// profile-string service. Section and key names are matched without regard to case; the first
// section of a name and the first key of a name in it are the ones that count; nothing is cached
// between calls.
//
// A file is read in the encoding it was written in: UTF-16 (little or big endian) when it
// begins with a byte-order mark, otherwise 8-bit text, each line by itself in UTF-8 when it is
// valid UTF-8 and in Windows-1252 when it is not (files carried over from Windows installations,
// and files edited there). Lines end at CR LF, LF or CR alone. A write changes one line and puts
// the file back in the same encoding, with the same line ends, every other line byte for byte.

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace kv {

// The largest settings file that is read: a real one with thousands of configurations is a few
// MiB; anything larger is refused as unreadable rather than read into memory.
inline constexpr qint64 kMaxIniBytes = 16 * 1024 * 1024;

// A whole INI file read once: for a program that reads many values at start-up, and for one that
// must tell a missing file from one that cannot be read.
class IniFile {
public:
    enum class State {
        Missing,     // there is no file under that name: every key is missing
        Loaded,
        Unreadable,  // something is there that cannot be read (error() says why)
    };

    IniFile();
    ~IniFile();
    IniFile(const IniFile&);
    IniFile& operator=(const IniFile&);
    IniFile(IniFile&&) noexcept;
    IniFile& operator=(IniFile&&) noexcept;

    static IniFile load(const QString& path);

    State state() const;
    const QString& path() const;
    const QString& error() const;

    // The stored value, whole: blanks (spaces and tabs) around it removed, and a NUL character
    // left in it (the reads below stop there, as the profile-string service does; a caller that
    // must not lose the rest can refuse it). Nothing when the section or the key is missing; a
    // stored empty value is the empty text.
    std::optional<QString> value(const QString& section, const QString& key) const;
    // The section names in file order (the first of each name), and the key names of a section.
    QStringList sections() const;
    QStringList keys(const QString& section) const;

    // Sets a value in memory: the key's line is replaced (the key keeps its spelling in the file),
    // or a new line goes after the last line of the section, or a new section at the end of the
    // file. Line breaks in the value become blanks: a value cannot add lines of its own.
    void setValue(const QString& section, const QString& key, const QString& value);
    // Writes the file back atomically in its encoding (a new file: UTF-8, CR LF line ends,
    // readable and writable by its owner only; an existing one keeps its mode). A file that could
    // not be read is never written over. False, with the reason in *error, when it cannot be
    // written.
    bool save(QString* error = nullptr) const;

private:
    struct Doc;
    std::unique_ptr<Doc> d_;
};

// The read buffer of the backup program (terminating NUL included): the longest value
// ReadIniValue returns is one character less.
constexpr int kIniBufferQuillon = 1024;

// Set once at start-up by a program that reads through a buffer.
void setIniReadBuffer(int chars);
int iniReadBuffer();

// The stored value of the key, or the default when the file, the section or the key is
// missing; either way cut to the read buffer and trimmed of blanks (spaces only). A file that
// cannot be read counts as missing.
QString ReadIniValue(const QString& file, const QString& section, const QString& key,
                     const QString& defaultValue = QString());
// The same, without the read buffer's limit: for values that must never be cut short (a list
// of names, a path).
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
// existing value (see IniFile::setValue and IniFile::save). Returns non-zero on success, 0 when
// the file cannot be read or written.
qint16 WriteIniValue(const QString& file, const QString& section, const QString& key, const QString& value);

// The text form of a Boolean, as the programs store and pass it.
inline QString boolText(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace kv
