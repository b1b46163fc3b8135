#pragma once

#include "book/controllerbook.h"

#include <QString>
#include <QStringList>

// Controllers at 127.0.0.2, .3, ... named names; every input "Be c" in V at 1, every output "Ki c".
ControllerBook plantBook(const QStringList &names);
// The window's book: controllers at addresses named names; inputs "In c" in °C (input 1 at 0.01), outputs "Out c".
ControllerBook windowBook(const QStringList &names, const QStringList &addresses);
// Puts a FIFO ("fifo") or a folder ("folder") where the book file goes; false when that failed.
bool blockBook(const QString &bookPath, const QString &place);
