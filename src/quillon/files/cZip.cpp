#include "cZip.h"

#include "mZip.h"

namespace quillon {

cZip::cZip(QObject* parent) : QObject(parent)
{
    // The options a new object starts with: no directory entries, no folder names, no
    // recursion; everything else off, zero or empty.
    storeDirectories_ = false;
    storeFolderNames_ = false;
    recurseSubDirs_ = false;
}

cZip::~cZip() = default;

qint32 cZip::AddFileSpec(const QString& spec)
{
    specs_.append(spec);
    return static_cast<qint32>(specs_.size() - 1);
}

QString cZip::FileSpec(qint32 index) const
{
    return index >= 0 && index < specs_.size() ? specs_.at(index) : QString();
}

void cZip::setFileSpec(qint32 index, const QString& spec)
{
    if (index < 0) return;
    while (specs_.size() <= index) specs_.append(QString());
    specs_[index] = spec;
}

qint32 cZip::Zip() { return Zip_Run(*this, false); }

qint32 cZip::Delete() { return Zip_Run(*this, true); }

}  // namespace quillon
