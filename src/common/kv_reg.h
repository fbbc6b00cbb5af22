#pragma once
// KV_Reg: a cursor on the registry. The caller sets ClassKey (root), SectionKey (key path)
// and ValueKey (value name), then reads or assigns Value, or calls one of the key operations.
// Every member opens what it needs and closes it again before it returns.

#include "error.h"
#include "regfile.h"

#include <QVariant>
#include <memory>
#include <optional>

namespace kv {

class KV_Reg {
public:
    // Error numbers: the object-error base 0x80040000 plus 1048 plus 26001, 26002, 26004, 26005.
    static constexpr qint64 kErrKey = 26001;
    static constexpr qint64 kErrSet = qint32(0x800469A9u);
    static constexpr qint64 kErrEnum = qint32(0x800469AAu);
    static constexpr qint64 kErrList = qint32(0x800469ACu);
    static constexpr qint64 kErrNoClass = qint32(0x800469ADu);

    // Uses the registry file named by KV_REGISTRY_FILE (or its default).
    KV_Reg();
    // Uses the given backend, which must outlive the object.
    explicit KV_Reg(RegistryBackend& backend);
    ~KV_Reg();

    bool KeyExists() const;
    bool CreateKey();
    bool DeleteKey();
    bool DeleteValue();

    // Reading never raises: a value that cannot be read gives a copy of Default.
    // REG_SZ / REG_MULTI_SZ give text (the NULs between the strings of a multi-string stay),
    // REG_EXPAND_SZ gives the text with environment references expanded, REG_DWORD an int,
    // REG_DWORD_BIG_ENDIAN the int with its bytes reversed, any other type a QByteArray.
    QVariant Value();
    // Writes by ValueType: 1 or 2 text (stored as REG_EXPAND_SZ when it has a "%NAME%"
    // reference), 3 a QByteArray, 4 or 5 a 16- or 32-bit integer (stored as REG_DWORD).
    void setValue(const QVariant& vValue);

    // Names indexed 0..count-1 here (the class's callers count from 1).
    bool EnumerateValues(QStringList& sKeyNames, qint32& iKeyCount);
    bool EnumerateSections(QStringList& sSect, qint32& iSectCount);

    void CreateEXEAssociation(const QString& sExePath, const QString& sClassName, const QString& sClassDescription,
                              const QString& sAssociation, const QString& sOpenMenuText = QString(),
                              bool bSupportPrint = false, const QString& sPrintMenuText = QString(),
                              bool bSupportNew = false, const QString& sNewMenuText = QString(),
                              bool bSupportInstall = false, const QString& sInstallMenuText = QString(),
                              qint32 lDefaultIconIndex = -1);
    // Items in groups of three: verb name, menu text, command. Raises nothing: a failure is
    // recorded in lastError().
    void CreateAdditionalEXEAssociations(const QString& sClassName, const QVariantList& vItems);

    qint32 ValueType() const { return valueType_; }
    void setValueType(qint32 eValueType) { valueType_ = eValueType; }
    qint32 ClassKey() const { return classKey_; }
    void setClassKey(qint32 eKey) { classKey_ = eKey; }
    const QString& SectionKey() const { return sectionKey_; }
    void setSectionKey(const QString& sSectionKey) { sectionKey_ = sSectionKey; }
    const QString& ValueKey() const { return valueKey_; }
    void setValueKey(const QString& sValueKey) { valueKey_ = sValueKey; }
    const QVariant& Default() const { return default_; }
    void setDefault(const QVariant& vDefault) { default_ = vDefault; }

    // The error recorded by CreateAdditionalEXEAssociations, if any.
    const std::optional<AppError>& lastError() const { return lastError_; }

    // The source of every error: the executable's name and ".cRegistry".
    static QString errorSource();

private:
    [[noreturn]] void raise(qint64 number, const QString& description) const;
    QString setFailure(const QVariant& v) const;
    QString rootText() const { return QString::number(classKey_); }
    void SetClassesRootValue(const QString& text);
    static QString ExpandEnvStr(const QString& text);

    std::unique_ptr<RegistryBackend> owned_;
    RegistryBackend* backend_;
    qint32 classKey_ = 0;
    QString sectionKey_;
    QString valueKey_;
    qint32 valueType_ = 0;
    QVariant default_;
    std::optional<AppError> lastError_;
};

// The trimmed text of a value under HKEY_LOCAL_MACHINE, the way both programs read the
// suite's branch: empty when it is missing.
QString readMachineValue(const QString& sectionKey, const QString& valueName);

}  // namespace kv
