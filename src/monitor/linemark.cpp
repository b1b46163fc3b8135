/*
 * Line1 is a child widget sized to the line's bounding box, grown by the pen width on each side;
 * setLine moves it there, and paintEvent subtracts its position to draw the endpoints locally.
 */
#include "monitor/linemark.h"

#include <QPainter>
#include <QPen>

LineMark::LineMark(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void LineMark::setLine(QPointF from, QPointF to)
{
    m_from = from;
    m_to = to;
    const QRectF box = QRectF(from, to).normalized().adjusted(-PenWidth, -PenWidth, PenWidth, PenWidth);
    setGeometry(box.toAlignedRect());
    update();
}

void LineMark::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::red, PenWidth, Qt::SolidLine, Qt::RoundCap));
    const QPointF origin = pos();
    painter.drawLine(m_from - origin, m_to - origin);
}
