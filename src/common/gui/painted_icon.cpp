/*
 * Paints one pixmap per size (16, 32, 48 and 64 pixels) with scale size/16, so 2.0 at 32; each
 * painter ends with its scope before its pixmap joins the icon.
 */
#include "painted_icon.h"

#include <QPainter>
#include <QPixmap>

namespace kv {

QIcon paintedIcon(const std::function<void(QPainter&, qreal scale)>& draw)
{
    QIcon icon;
    for (int size : {16, 32, 48, 64}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        {
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            draw(p, size / 16.0);
        }
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace kv
