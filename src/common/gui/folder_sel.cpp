#include "folder_sel.h"

#include "dialogs.h"

#include <QDir>
#include <QFileInfo>

namespace kv {

QString Folder_Sel(QWidget* owner, const QString& title, int flags)
{
    const QString chosen = dialogs().pickFolder(owner, title, flags);
    if (chosen.isEmpty())
        return QString();
    // Only an existing file-system folder can be confirmed.
    const QFileInfo info(chosen);
    if (!info.isAbsolute() || !info.isDir())
        return QString();
    // Cleaned, without a closing separator, except for the root itself.
    return QDir::toNativeSeparators(QDir::cleanPath(chosen));
}

}  // namespace kv
