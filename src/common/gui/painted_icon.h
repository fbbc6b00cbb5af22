#pragma once
// A program's icon drawn in code at the usual sizes, so that no image file has to be found at run
// time.

#include <QIcon>
#include <functional>

class QPainter;

namespace kv {

// The icon at 16, 32, 48 and 64 pixels: draw paints one size on a transparent, antialiased
// square, in a 16-unit design scaled by the factor it is given.
QIcon paintedIcon(const std::function<void(QPainter&, qreal scale)>& draw);

}  // namespace kv
