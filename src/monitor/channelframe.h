#pragma once

#include "widgets/captionframe.h"

#include <QWidget>

class QLabel;

// A vertical bar with a floating-point range from 0 to maximum. A value
// outside the range stands at the nearest end.
class ChannelBar : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(float maximum READ maximum WRITE setMaximum)
    Q_PROPERTY(float value READ value WRITE setValue)
public:
    explicit ChannelBar(QWidget *parent = nullptr);

    float maximum() const { return m_maximum; }
    float value() const { return m_value; }
    void setMaximum(float maximum);
    void setValue(float value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int filledHeight(int inside) const;

    float m_maximum = 100;
    float m_value = 0;
};

// The frame of one analog input: value, bar, unit and name.
class ChannelFrame : public CaptionFrame
{
    Q_OBJECT
public:
    explicit ChannelFrame(int channel, QWidget *parent = nullptr);

    QLabel *const ANErtek;
    ChannelBar *const Bar;
    QLabel *const ANMert;
    QLabel *const ANNev;

    void setValueBackground(const QColor &colour);
};
