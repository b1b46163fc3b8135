#pragma once

#include <QGroupBox>

// A frame whose caption sits in its top border line, so that controls placed
// at the layout's positions inside it clear the border.
class CaptionFrame : public QGroupBox
{
    Q_OBJECT
public:
    using QGroupBox::QGroupBox;

protected:
    void paintEvent(QPaintEvent *event) override;
};
