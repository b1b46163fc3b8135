#pragma once

#include <QComboBox>

// Ciml: an editable drop-down that says when its list is about to open,
// before any choice is made.
class ControllerCombo : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;

    void showPopup() override
    {
        Q_EMIT dropDown();
        QComboBox::showPopup();
    }

Q_SIGNALS:
    void dropDown();
};
