#include "monitor/channelframe.h"

#include "monitor/fo.h"
#include "monitor/twips.h"

#include <QAccessible>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <algorithm>
#include <cmath>

namespace {
constexpr int BarSteps = 10000;
}

ChannelBar::ChannelBar(QWidget *parent) : QWidget(parent) {}

void ChannelBar::setMaximum(float maximum)
{
    m_maximum = std::isfinite(maximum) && maximum > 0 ? maximum : 1;
    setValue(m_value);
}

void ChannelBar::setValue(float value)
{
    if (std::isnan(value))
        value = 0;
    const float held = std::clamp(value, 0.0f, m_maximum);
    if (held == m_value)
        return;
    m_value = held;
    update();
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, m_value);
        QAccessible::updateAccessibility(&event);
    }
}

void ChannelBar::paintEvent(QPaintEvent *)
{
    QStyleOptionProgressBar option;
    option.initFrom(this);
    option.minimum = 0;
    option.maximum = BarSteps;
    option.progress = int(std::lround(double(m_value) / double(m_maximum) * BarSteps));
    option.textVisible = false;
    // Styles draw vertical bars sideways: draw it lying, then stand the picture up.
    // Through a turned painter every fill of the tall bar would be split across threads.
    const qreal ratio = devicePixelRatioF();
    QImage lying(QSize(height(), width()) * ratio, QImage::Format_ARGB32_Premultiplied);
    lying.setDevicePixelRatio(ratio);
    lying.fill(Qt::transparent);
    {
        QPainter painter(&lying);
        option.rect = QRect(0, 0, height(), width());
        option.state |= QStyle::State_Horizontal;
        style()->drawControl(QStyle::CE_ProgressBar, &option, &painter, this);
    }
    QPainter(this).drawImage(0, 0, lying.transformed(QTransform().rotate(-90)));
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

    QFont labelFont = labelFontFamily();
    for (QLabel *label : {ANErtek, ANMert, ANNev})
        label->setFont(labelFont);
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
