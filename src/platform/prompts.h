#pragma once

#include <QString>

// Message boxes, the input box and the beep. Every box carries the
// application title unless the caller names another.
class Prompts
{
public:
    enum class Kind {
        YesNoQuestion,    // Yes and No, question icon (Yes is the default)
        OkCancelQuestion, // OK and Cancel, question icon
        Information,      // OK, information icon
        Critical,         // OK, critical icon
        Plain,            // OK, no icon
    };
    enum class Answer { Yes, No, Ok, Cancel };

    static inline const QString AppTitle = QStringLiteral("ZOMAR");

    virtual ~Prompts() = default;
    virtual Answer message(Kind kind, const QString &text, const QString &title = AppTitle) = 0;
    // Returns the typed text; a cancelled box gives the empty text.
    virtual QString input(const QString &prompt, const QString &title, const QString &defaultText) = 0;
    virtual void beep() = 0;
};
