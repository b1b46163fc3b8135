#pragma once

class QCoreApplication;

// Loads Qt's own Hungarian texts (the buttons of message and input boxes,
// "Igen", "Mégse"...) whatever the locale, since the whole window is
// Hungarian. False when the catalogue is not installed; the boxes then
// speak English.
bool installHungarianQtTexts(QCoreApplication &app);
