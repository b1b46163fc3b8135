/*
 * Shows the Prompts dialogs as modal Qt boxes over the active window: message picks the icon and
 * buttons from the kind and turns the button pressed into an Answer, input returns the typed text,
 * and beep sounds the system bell.
 */
#include "platform/qtprompts.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>

// Texts carry names the user typed: they are shown as typed, never as markup.

Prompts::Answer QtPrompts::message(Kind kind, const QString &text, const QString &title)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    switch (kind) {
    case Kind::YesNoQuestion:
        box.setIcon(QMessageBox::Question);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Enter takes the default button, so it answers Yes here and Ok in the case below.
        box.setDefaultButton(QMessageBox::Yes);
        break;
    case Kind::OkCancelQuestion:
        box.setIcon(QMessageBox::Question);
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
        break;
    case Kind::Information:
        box.setIcon(QMessageBox::Information);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case Kind::Critical:
        box.setIcon(QMessageBox::Critical);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case Kind::Plain:
        box.setIcon(QMessageBox::NoIcon);
        box.setStandardButtons(QMessageBox::Ok);
        break;
    }
    // exec() blocks in a local event loop until the box closes, then returns the standard button
    // that was pressed.
    switch (box.exec()) {
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    case QMessageBox::Ok:
        return Answer::Ok;
    default:
        // Escape or the close box: Cancel where there is one, otherwise No.
        return kind == Kind::YesNoQuestion ? Answer::No : Answer::Cancel;
    }
}

QString QtPrompts::input(const QString &prompt, const QString &title, const QString &defaultText)
{
    QInputDialog box(QApplication::activeWindow());
    box.setWindowTitle(title);
    box.setLabelText(prompt);
    box.setTextValue(defaultText);
    // QInputDialog has no text format setting of its own, so each QLabel child, including the one
    // holding the prompt set above, is switched to plain text here.
    for (QLabel *label : box.findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
    // A cancel and an empty answer are the same to the callers.
    return box.exec() == QDialog::Accepted ? box.textValue() : QString();
}

void QtPrompts::beep()
{
    QApplication::beep();
}
