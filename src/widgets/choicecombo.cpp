#include "widgets/choicecombo.h"

#include <QApplication>
#include <QLineEdit>
#include <QWheelEvent>

ChoiceCombo::ChoiceCombo(QWidget *parent) : QComboBox(parent)
{
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    // QComboBox picks the item named by the edit text when editing finishes (Enter, focus loss).
    disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    // The default WheelFocus would take the focus with the first wheel turn.
    setFocusPolicy(Qt::StrongFocus);
}

void ChoiceCombo::wheelEvent(QWheelEvent *event)
{
    const QWidget *focus = QApplication::focusWidget();
    if (focus && (focus == this || isAncestorOf(focus)))
        QComboBox::wheelEvent(event);
    else
        event->ignore(); // the wheel goes on to the window beneath
}
