#pragma once

#include "platform/prompts.h"

// Prompts shown with QMessageBox and QInputDialog over the active window.
class QtPrompts final : public Prompts
{
public:
    Answer message(Kind kind, const QString &text, const QString &title) override;
    QString input(const QString &prompt, const QString &title, const QString &defaultText) override;
    void beep() override;
};
