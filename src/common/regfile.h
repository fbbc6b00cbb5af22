#pragma once
// The registry as the programs see it. On Windows this is the system registry; on POSIX it is
// a text file in the format that the Windows registry editor exports:
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Norvane\Orbelix Pro]
//   "UsrBd"="A1B2..."
//   "Count"=dword:00000003
//   "Path"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00
//
// The file is read on every call; a write re-reads it, changes only the entries it writes and
// replaces the file atomically. UTF-16LE files (with a byte-order mark, as the registry editor
// writes them) and UTF-8 files are read, and each is written back in its own encoding.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace kv {

// The largest registry file that is read (the suite's branch is a few KiB; a whole exported
// registry rarely passes a few MiB).
inline constexpr qint64 kMaxRegistryFileBytes = 16 * 1024 * 1024;

// Predefined root keys, as the operating system's handle values.
constexpr qint32 HKEY_CLASSES_ROOT = qint32(0x80000000u);
constexpr qint32 HKEY_CURRENT_USER = qint32(0x80000001u);
constexpr qint32 HKEY_LOCAL_MACHINE = qint32(0x80000002u);
constexpr qint32 HKEY_USERS = qint32(0x80000003u);
constexpr qint32 HKEY_CURRENT_CONFIG = qint32(0x80000005u);

// Registry value types.
constexpr quint32 REG_NONE = 0;
constexpr quint32 REG_SZ = 1;
constexpr quint32 REG_EXPAND_SZ = 2;
constexpr quint32 REG_BINARY = 3;
constexpr quint32 REG_DWORD = 4;
constexpr quint32 REG_DWORD_BIG_ENDIAN = 5;
constexpr quint32 REG_MULTI_SZ = 7;

// A value as the registry stores it: texts are UTF-16LE with their terminating NUL.
struct RegValue {
    quint32 type = REG_NONE;
    QByteArray data;
};

class RegistryBackend {
public:
    virtual ~RegistryBackend() = default;
    virtual bool keyExists(qint32 root, const QString& path) = 0;
    // Creates the key (and its parents); true when it exists afterwards.
    virtual bool createKey(qint32 root, const QString& path) = 0;
    // Deletes a key without subkeys; false when it is missing, has subkeys or cannot be written.
    virtual bool deleteKey(qint32 root, const QString& path) = 0;
    virtual std::optional<RegValue> queryValue(qint32 root, const QString& path, const QString& name) = 0;
    // Stores the value, creating the key when needed.
    virtual bool setValue(qint32 root, const QString& path, const QString& name, const RegValue& value) = 0;
    virtual bool deleteValue(qint32 root, const QString& path, const QString& name) = 0;
    // Names of the key's values / immediate subkeys; nullopt when the key does not exist.
    virtual std::optional<QStringList> valueNames(qint32 root, const QString& path) = 0;
    virtual std::optional<QStringList> subkeyNames(qint32 root, const QString& path) = 0;
};

class RegistryFile : public RegistryBackend {
public:
    explicit RegistryFile(QString path) : path_(std::move(path)) {}
    const QString& path() const { return path_; }

    bool keyExists(qint32 root, const QString& path) override;
    bool createKey(qint32 root, const QString& path) override;
    bool deleteKey(qint32 root, const QString& path) override;
    std::optional<RegValue> queryValue(qint32 root, const QString& path, const QString& name) override;
    bool setValue(qint32 root, const QString& path, const QString& name, const RegValue& value) override;
    bool deleteValue(qint32 root, const QString& path, const QString& name) override;
    std::optional<QStringList> valueNames(qint32 root, const QString& path) override;
    std::optional<QStringList> subkeyNames(qint32 root, const QString& path) override;

private:
    QString path_;
};

// KV_REGISTRY_FILE when set, else /etc/norvane/registry.reg.
QString defaultRegistryFilePath();

// Why the registry file cannot be read (it is missing, is no file, or reading it fails), as
// the system words it; empty when it can be read.
QString registryFileProblem(const QString& path = defaultRegistryFilePath());

// Helpers for texts stored as registry data.
QByteArray regText(const QString& text);          // UTF-16LE plus the terminating NUL
QString regTextOf(const QByteArray& data);        // all characters, terminating NUL included

}  // namespace kv
