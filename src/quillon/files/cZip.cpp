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

qint32 cZip::AddFileSpec(const QString& fileSpec)
{
    fileSpecs_.append(fileSpec);
    return static_cast<qint32>(fileSpecs_.size() - 1);
}

QString cZip::FileSpec(qint32 index) const
{
    return index >= 0 && index < fileSpecs_.size() ? fileSpecs_.at(index) : QString();
}

void cZip::setFileSpec(qint32 index, const QString& fileSpec)
{
    if (index < 0) return;
    while (fileSpecs_.size() <= index) fileSpecs_.append(QString());
    fileSpecs_[index] = fileSpec;
}

qint32 cZip::Zip() { return Zip_Run(*this, false); }

qint32 cZip::Delete() { return Zip_Run(*this, true); }

}  // namespace quillon
