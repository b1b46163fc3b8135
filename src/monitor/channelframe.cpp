#include "monitor/channelframe.h"

#include "monitor/fo.h"
#include "widgets/twips.h"

#include <QAccessible>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <qdrawutil.h>
#include <algorithm>
#include <cmath>

ChannelBar::ChannelBar(QWidget *parent) : QWidget(parent)
{
    // paintEvent covers every pixel, so the frame behind need not repaint with the bar.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ChannelBar::setMaximum(float maximum)
{
    m_maximum = std::isfinite(maximum) && maximum > 0 ? maximum : 1;
    setValue(m_value);
    update();
}

void ChannelBar::setValue(float value)
{
    if (std::isnan(value))
        value = 0;
    const float held = std::clamp(value, 0.0f, m_maximum);
    if (held == m_value)
        return;
    const int before = filledHeight(height() - 2);
    m_value = held;
    // Repaint only the rows where the filled part grew or shrank, if any.
    const int after = filledHeight(height() - 2);
    if (after != before) {
        const int bottom = height() - 2;
        update(QRect(1, bottom - std::max(before, after) + 1, width() - 2, std::abs(after - before)));
    }
    if (QAccessible::isActive()) {
        // The bar reads as its value text, which changes with it.
        QAccessibleEvent event(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&event);
    }
}

int ChannelBar::filledHeight(int inside) const
{
    return int(std::lround(double(m_value) / double(m_maximum) * inside));
}

// A sunken well filled from the bottom with plain rectangles: no antialiasing
// and no style machinery, since every reading repaints up to eight bars.
void ChannelBar::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect inside = rect().adjusted(1, 1, -1, -1);
    if (!inside.contains(event->rect()))
        qDrawShadePanel(&painter, rect(), palette(), true, 1);
    painter.fillRect(inside, palette().color(QPalette::Base));
    const int filled = filledHeight(inside.height());
    const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
    painter.fillRect(QRect(inside.left(), inside.bottom() - filled + 1, inside.width(), filled),
                     palette().color(group, QPalette::Highlight));
}

ChannelFrame::ChannelFrame(int channel, QWidget *parent)
    : CaptionFrame(QStringLiteral("Bemenet %1").arg(channel), parent),
      ANErtek(new QLabel(QStringLiteral("-"), this)),
      Bar(new ChannelBar(this)),
      ANMert(new QLabel(QStringLiteral("?"), this)),
      ANNev(new QLabel(QStringLiteral("-"), this))
{
    setObjectName(QStringLiteral("Frame%1").arg(channel));
    setToolTip(QStringLiteral("AN %1").arg(channel));
    ANErtek->setObjectName(QStringLiteral("ANErtek%1").arg(channel));
    Bar->setObjectName(QStringLiteral("Bar%1").arg(channel));
    ANMert->setObjectName(QStringLiteral("ANMert%1").arg(channel));
    ANNev->setObjectName(QStringLiteral("ANNev%1").arg(channel));

    ANErtek->setGeometry(twipsRect(240, 240, 732, 252));
    Bar->setGeometry(twipsRect(480, 600, 252, 1932));
    ANMert->setGeometry(twipsRect(840, 600, 372, 252));
    ANNev->setGeometry(twipsRect(60, 2640, 1092, 252));
    // A fixed size spares every new value text a geometry update of the frame.
    ANErtek->setFixedSize(ANErtek->size());

    QFont labelFont = labelFontFamily();
    for (QLabel *label : {ANErtek, ANMert, ANNev}) {
        label->setFont(labelFont);
        label->setTextFormat(Qt::PlainText); // names and units come from the user
    }
    ANErtek->setAlignment(Qt::AlignCenter);
    ANErtek->setFrameStyle(QFrame::Box | QFrame::Plain);
    ANErtek->setAutoFillBackground(true);
    QPalette valuePalette = ANErtek->palette();
    valuePalette.setColor(QPalette::WindowText, QColor(255, 255, 128));
    valuePalette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 128));
    ANErtek->setPalette(valuePalette);
    setValueBackground(Fo::NormalBackground);
    ANMert->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ANNev->setAlignment(Qt::AlignCenter);
    ANNev->setFrameStyle(QFrame::Box | QFrame::Plain);
    Bar->setMaximum(100);
    Bar->setAccessibleName(title());
    ANErtek->setAccessibleDescription(QStringLiteral("AN %1").arg(channel));
}

void ChannelFrame::setValueBackground(const QColor &colour)
{
    // Every reading sets it, and a palette change restyles the label: apply only a change.
    const QPalette &current = ANErtek->palette();
    if (current.color(QPalette::Active, QPalette::Window) == colour
        && current.color(QPalette::Inactive, QPalette::Window) == colour
        && current.color(QPalette::Disabled, QPalette::Window) == colour)
        return;
    QPalette palette = current;
    palette.setColor(QPalette::All, QPalette::Window, colour);
    ANErtek->setPalette(palette);
}
