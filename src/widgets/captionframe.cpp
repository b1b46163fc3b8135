#include "widgets/captionframe.h"

#include <QPainter>

namespace {

// The one-pixel outline QPainter::drawRect draws with a one-pixel pen (right and bottom lines
// included), as four filled strips: the pen's stroker costs more than the frame's other painting.
void outline(QPainter &painter, const QRect &r, const QColor &color)
{
    painter.fillRect(QRect(r.left(), r.top(), r.width() + 1, 1), color);
    painter.fillRect(QRect(r.left(), r.bottom() + 1, r.width() + 1, 1), color);
    painter.fillRect(QRect(r.left(), r.top() + 1, 1, r.height() - 1), color);
    painter.fillRect(QRect(r.right() + 1, r.top() + 1, 1, r.height() - 1), color);
}

} // namespace

void CaptionFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QFontMetrics metrics(font());
    const QRect border = rect().adjusted(0, metrics.height() / 2, -2, -2);
    outline(painter, border, palette().color(QPalette::Mid));
    outline(painter, border.translated(1, 1), palette().color(QPalette::Light));
    const QRect caption(6, 0, metrics.horizontalAdvance(title()) + 4, metrics.height());
    painter.fillRect(caption, palette().color(QPalette::Window));
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(caption, Qt::AlignCenter, title());
}
