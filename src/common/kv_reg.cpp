/*
 * Reads and writes registry keys and values through a RegistryBackend, raising AppError for most
 * failures. Calls depend on state held in the object: the current root (classKey_), section
 * (sectionKey_), value name (valueKey_) and valueType_. Value() records the stored type in
 * valueType_, and setValue() later uses it to choose the stored kind. The association helpers set
 * these fields themselves and write each entry through SetClassesRootValue. That helper writes
 * every entry twice: once under HKEY_CLASSES_ROOT and once under
 * HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
 */
#include "kv_reg.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QtEndian>

namespace kv {

// The default instance owns a registry file at the default path and works through it.
KV_Reg::KV_Reg() : owned_(std::make_unique<RegistryFile>(defaultRegistryFilePath())), backend_(owned_.get()) {}

// Borrows the backend without owning it, so the caller must keep the backend alive as long as this
// object.
KV_Reg::KV_Reg(RegistryBackend& backend) : backend_(&backend) {}

KV_Reg::~KV_Reg() = default;

// The executable's base name plus ".cRegistry": "/opt/x/backup.bin" gives "backup.cRegistry".
// Without an application instance the result is ".cRegistry" alone.
QString KV_Reg::errorSource()
{
    const QString exe = QCoreApplication::instance()
        ? QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName()
        : QString();
    return exe + QStringLiteral(".cRegistry");
}

// Always throws. Callers therefore treat the line after a raise() as reached only on success,
// which is why CreateKey, DeleteKey and DeleteValue return true or throw and never return false.
void KV_Reg::raise(qint64 number, const QString& description) const
{
    throw AppError(number, description, errorSource());
}

QString KV_Reg::setFailure(const QVariant& v) const
{
    return QStringLiteral("Failed to set registry value Key: '") + rootText() + QStringLiteral("',Section: '") +
           sectionKey_ + QStringLiteral("',Key: '") + valueKey_ + QStringLiteral("' to value: '") + v.toString() +
           QStringLiteral("'");
}

bool KV_Reg::KeyExists() const { return backend_->keyExists(classKey_, sectionKey_); }

bool KV_Reg::CreateKey()
{
    if (!backend_->createKey(classKey_, sectionKey_))
        raise(kErrKey, QStringLiteral("Failed to create registry Key: '") + sectionKey_);
    return true;
}

bool KV_Reg::DeleteKey()
{
    if (!backend_->deleteKey(classKey_, sectionKey_))
        raise(kErrKey, QStringLiteral("Failed to delete registry Key: '") + rootText() + QStringLiteral("',Section: '") +
                           sectionKey_);
    return true;
}

// Checks the key first, so a missing key reports failure to open it for delete access rather than
// failure to delete the value.
bool KV_Reg::DeleteValue()
{
    if (!backend_->keyExists(classKey_, sectionKey_))
        raise(kErrKey, QStringLiteral("Failed to open key '") + rootText() + QStringLiteral("',Section: '") + sectionKey_ +
                           QStringLiteral("' for delete access"));
    if (!backend_->deleteValue(classKey_, sectionKey_, valueKey_))
        raise(kErrKey, QStringLiteral("Failed to delete registry Key: '") + rootText() + QStringLiteral("',Section: '") +
                           sectionKey_ + QStringLiteral("',Key: '") + valueKey_);
    return true;
}

// Scans for pairs of '%'. With HOME=/h, "%NOPE%a%HOME%" gives "%NOPE%a/h": the unknown reference
// is copied together with its closing '%', which then cannot open the next reference. "%%" stays
// as written, and an unpaired '%' and the rest of the text are copied unchanged.
QString KV_Reg::ExpandEnvStr(const QString& text)
{
    // %NAME% is replaced by the variable's contents; a reference to a variable that is not set
    // stays as it is, as on Windows.
    QString out;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(u'%', i);
        if (open < 0) break;
        const qsizetype close = text.indexOf(u'%', open + 1);
        if (close < 0) break;
        out += text.mid(i, open - i);
        const QString name = text.mid(open + 1, close - open - 1);
        if (!name.isEmpty() && qEnvironmentVariableIsSet(name.toLocal8Bit().constData())) {
            out += qEnvironmentVariable(name.toLocal8Bit().constData());
            i = close + 1;
        } else {
            out += text.mid(open, close - open + 1);  // an unknown reference stays as written
            i = close + 1;
        }
    }
    out += text.mid(i);
    return out;
}

// A missing value returns default_ and leaves valueType_ as it was; a found one records its type
// for a later setValue.
QVariant KV_Reg::Value()
{
    const auto v = backend_->queryValue(classKey_, sectionKey_, valueKey_);
    if (!v) return default_;
    valueType_ = qint32(v->type);
    switch (v->type) {
    case REG_SZ:
    case REG_MULTI_SZ:
    case REG_EXPAND_SZ: {
        QString text = regTextOf(v->data);
        text.chop(1);  // the stored terminating NUL
        return v->type == REG_EXPAND_SZ ? QVariant(ExpandEnvStr(text)) : QVariant(text);
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
        // Short data is padded with zero bytes: 01 02 reads as 0x00000201 = 513.
        QByteArray d = v->data.left(4);
        d.resize(4, '\0');
        const quint32 le = qFromLittleEndian<quint32>(d.constData());
        // Big-endian data is read little-endian and then swapped: bytes 00 00 02 01 give
        // 0x01020000, swapped to 513.
        return QVariant(qint32(v->type == REG_DWORD ? le : qbswap(le)));
    }
    default:
        return QVariant(v->data);
    }
}

// The key is created before the type is checked, so it stays created even when nothing is then
// stored.
void KV_Reg::setValue(const QVariant& vValue)
{
    if (!backend_->createKey(classKey_, sectionKey_)) raise(kErrKey, setFailure(vValue));
    RegValue stored;
    // The cases follow the Windows type numbers REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD and
    // REG_DWORD_BIG_ENDIAN. A type read as REG_MULTI_SZ falls to the default case.
    switch (valueType_) {
    case 1:
    case 2: {
        const QString text = vValue.toString();
        const qsizetype first = text.indexOf(u'%');
        // Needs a second '%' at least two places after the first: "%X%" is stored as expandable,
        // while "%%" and "50% off" are stored as plain text.
        const bool expand = first >= 0 && text.indexOf(u'%', first + 2) >= 0;
        stored = {expand ? REG_EXPAND_SZ : REG_SZ, regText(text)};
        break;
    }
    case 3:
        if (vValue.typeId() != QMetaType::QByteArray)
            raise(kErrKey, QStringLiteral("Application-defined or object-defined error"));
        stored = {REG_BINARY, vValue.toByteArray()};
        break;
    case 4:
    case 5: {
        const int id = vValue.typeId();
        if (id != QMetaType::Int && id != QMetaType::Short && id != QMetaType::UInt && id != QMetaType::UShort)
            return;  // nothing is stored and nothing is raised
        QByteArray d(4, '\0');
        qToLittleEndian(quint32(vValue.toLongLong()), d.data());
        // Both integer kinds are written as little-endian REG_DWORD, cut to the low 32 bits.
        stored = {REG_DWORD, d};
        break;
    }
    default:
        raise(kErrSet, setFailure(vValue));  // invalid data
    }
    if (!backend_->setValue(classKey_, sectionKey_, valueKey_, stored)) raise(kErrSet, setFailure(vValue));
}

bool KV_Reg::EnumerateValues(QStringList& sKeyNames, qint32& iKeyCount)
{
    sKeyNames.clear();
    iKeyCount = 0;
    // A missing key leaves an empty list and a count of 0, and the method still returns true.
    if (const auto names = backend_->valueNames(classKey_, sectionKey_)) {
        sKeyNames = *names;
        iKeyCount = qint32(names->size());
    }
    return true;
}

bool KV_Reg::EnumerateSections(QStringList& sSect, qint32& iSectCount)
{
    sSect.clear();
    iSectCount = 0;
    try {
        if (const auto names = backend_->subkeyNames(classKey_, sectionKey_)) {
            // Each name is cut to its first 255 characters.
            for (const QString& n : *names) sSect << n.left(255);
            iSectCount = qint32(sSect.size());
        }
    } catch (const std::exception& e) {
        // Only std::exception from the backend becomes AppError kErrEnum.
        raise(kErrEnum, QString::fromLocal8Bit(e.what()));
    }
    return true;
}

// After success classKey_ stays HKEY_LOCAL_MACHINE; only sectionKey_ is restored. A throw from the
// first write leaves classKey_ at HKEY_CLASSES_ROOT.
void KV_Reg::SetClassesRootValue(const QString& text)
{
    classKey_ = HKEY_CLASSES_ROOT;
    setValue(text);
    const QString remembered = sectionKey_;
    classKey_ = HKEY_LOCAL_MACHINE;
    sectionKey_ = QStringLiteral("SOFTWARE\\Classes\\") + remembered;
    try {
        setValue(text);
    } catch (...) {
        sectionKey_ = remembered;
        throw;
    }
    sectionKey_ = remembered;
}

void KV_Reg::CreateEXEAssociation(const QString& sExePath, const QString& sClassName, const QString& sClassDescription,
                                  const QString& sAssociation, const QString& sOpenMenuText, bool bSupportPrint,
                                  const QString& sPrintMenuText, bool bSupportNew, const QString& sNewMenuText,
                                  bool bSupportInstall, const QString& sInstallMenuText, qint32 lDefaultIconIndex)
{
    // Quotes the path once: C:\a b\x.exe becomes "C:\a b\x.exe", and an empty path or a lone quote
    // becomes "".
    QString program = sExePath.trimmed();
    if (!program.startsWith(u'"')) program.prepend(u'"');
    if (!program.endsWith(u'"') || program.size() == 1) program.append(u'"');
    const QString arg = QStringLiteral("\"%1\"");
    // Writes each key's unnamed default value. The "%1" argument has no second '%', so a command
    // is stored as plain text unless the path itself holds one.
    valueType_ = 1;
    valueKey_.clear();
    auto put = [&](const QString& key, const QString& text) {
        sectionKey_ = key;
        SetClassesRootValue(text);
    };
    // Writes run in this order, and a throw stops the ones after it.
    put(QLatin1Char('.') + sAssociation, sClassName);
    put(sClassName, sClassDescription);
    put(sClassName + QStringLiteral("\\shell\\open"), sOpenMenuText.isEmpty() ? QStringLiteral("&Open") : sOpenMenuText);
    put(sClassName + QStringLiteral("\\shell\\open\\command"), program + QLatin1Char(' ') + arg);
    if (bSupportPrint) {
        put(sClassName + QStringLiteral("\\shell\\print"), sPrintMenuText.isEmpty() ? QStringLiteral("&Print") : sPrintMenuText);
        put(sClassName + QStringLiteral("\\shell\\print\\command"), program + QStringLiteral(" /p ") + arg);
    }
    if (bSupportInstall) {
        put(sClassName + QStringLiteral("\\shell\\add"),
            sInstallMenuText.isEmpty() ? QStringLiteral("&Install ") + sAssociation : sInstallMenuText);
        put(sClassName + QStringLiteral("\\shell\\add\\command"), program + QStringLiteral(" /a ") + arg);
    }
    if (bSupportNew) {
        put(sClassName + QStringLiteral("\\shell\\new"), sNewMenuText.isEmpty() ? QStringLiteral("&New") : sNewMenuText);
        put(sClassName + QStringLiteral("\\shell\\new\\command"), program + QStringLiteral(" /n ") + arg);
    }
    // A negative icon index writes no DefaultIcon entry.
    if (lDefaultIconIndex >= 0)
        put(sClassName + QStringLiteral("\\DefaultIcon"), program + QLatin1Char(',') + QString::number(lDefaultIconIndex));
}

void KV_Reg::CreateAdditionalEXEAssociations(const QString& sClassName, const QVariantList& vItems)
{
    // Errors here are kept in lastError_ and never thrown; it is cleared first, and each later
    // error replaces an earlier one.
    lastError_.reset();
    if (vItems.size() % 3 != 0) {
        lastError_ = AppError(kErrList,
                              QStringLiteral("Invalid parameter list passed to CreateAdditionalEXEAssociations - "
                                             "expected Name/Text/Command"),
                              errorSource());
        return;
    }
    sectionKey_ = sClassName;
    // Looks for the class under whatever root classKey_ holds at this call.
    if (!KeyExists()) {
        lastError_ = AppError(kErrNoClass,
                              QStringLiteral("Error - attempt to create additional associations before class defined."),
                              errorSource());
        return;
    }
    valueType_ = 1;
    valueKey_.clear();
    // Errors are resumed: a failing write does not stop the following ones.
    for (qsizetype i = 0; i + 2 < vItems.size(); i += 3) {
        const QString verb = sClassName + QStringLiteral("\\shell\\") + vItems[i].toString();
        try {
            sectionKey_ = verb;
            SetClassesRootValue(vItems[i + 1].toString());
        } catch (const AppError& e) {
            lastError_ = e;
        }
        try {
            sectionKey_ = verb + QStringLiteral("\\command");
            SetClassesRootValue(vItems[i + 2].toString());
        } catch (const AppError& e) {
            lastError_ = e;
        }
    }
}

// Uses a fresh default instance. A missing value gives default_ as text, a DWORD gives its decimal
// text, and surrounding blanks are trimmed.
QString readMachineValue(const QString& sectionKey, const QString& valueName)
{
    KV_Reg reg;
    reg.setClassKey(HKEY_LOCAL_MACHINE);
    reg.setSectionKey(sectionKey);
    reg.setValueKey(valueName);
    return reg.Value().toString().trimmed();
}

}  // namespace kv
