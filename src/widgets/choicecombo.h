#pragma once

#include <QComboBox>

// An editable drop-down list whose typed text chooses nothing: no completion,
// and neither Enter nor leaving the field picks the item of that name. Only a
// position chosen in the open list or with the arrow keys emits `activated`.
// The wheel changes the choice only while the list has the focus, so scrolling
// past it switches nothing.
class ChoiceCombo : public QComboBox
{
    Q_OBJECT
public:
    explicit ChoiceCombo(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};
