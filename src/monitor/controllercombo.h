#pragma once

#include "widgets/choicecombo.h"

// Ciml: a list whose typed text chooses nothing, and which says when its list
// is about to open, before any choice is made.
class ControllerCombo : public ChoiceCombo
{
    Q_OBJECT
public:
    using ChoiceCombo::ChoiceCombo;

    void showPopup() override
    {
        Q_EMIT dropDown();
        ChoiceCombo::showPopup();
    }

Q_SIGNALS:
    void dropDown();
};
