#pragma once
// Positions and sizes of the updater's windows are given in twips: 1440 to the inch, so 15 to a
// logical pixel at 96 dpi, scaled with the screen's logical DPI.

#include <QRect>
#include <QWidget>
#include <QtMath>

namespace tarvex {

inline int twipsToPx(const QWidget* w, int twips) { return qRound(twips * w->logicalDpiX() / 1440.0); }
inline int pxToTwips(const QWidget* w, int px) { return qRound(px * 1440.0 / w->logicalDpiX()); }

// Places a widget at left/top with width/height, all in twips.
inline void placeTwips(QWidget* widget, int left, int top, int width, int height)
{
    widget->setGeometry(twipsToPx(widget, left), twipsToPx(widget, top), twipsToPx(widget, width),
                        twipsToPx(widget, height));
}

}  // namespace tarvex
