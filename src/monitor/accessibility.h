#pragma once

#include <QString>

// Lets screen readers read the channel bars as text, name the controller
// lists by what they list, and find the status bar by its role.
void installAccessibility();

// What a screen reader calls output check box `output` that shows `caption`.
QString outputAccessibleName(int output, const QString &caption);
