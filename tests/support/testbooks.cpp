/*
 * Builds controller books for tests, and puts something unwritable where a book file should go.
 * Both builders fill entries 1..count with eight channels each. The count is cast to std::uint8_t,
 * so more than 255 names wrap around.
 */
#include "testbooks.h"

#include <QDir>
#include <QFileInfo>
#include <sys/stat.h>

ControllerBook plantBook(const QStringList &names)
{
    ControllerBook book;
    book.count = std::uint8_t(names.size());
    for (int n = 1; n <= book.count; ++n) {
        ControllerEntry &entry = book.entry(n);
        // Entry n gets 127.0.0.(n+1): three names give .2, .3 and .4.
        entry.ipAddress = QStringLiteral("127.0.0.%1").arg(n + 1);
        entry.displayName = names[n - 1];
        for (int c = 0; c < 8; ++c)
            entry.channels[c] = {QStringLiteral("Be %1").arg(c), "V", "1", QStringLiteral("Ki %1").arg(c)};
    }
    return book;
}

ControllerBook windowBook(const QStringList &names, const QStringList &addresses)
{
    ControllerBook book;
    // The count follows addresses, so names needs at least as many items, or names[n - 1] runs
    // past its end.
    book.count = std::uint8_t(addresses.size());
    for (int n = 1; n <= book.count; ++n) {
        ControllerEntry &entry = book.entry(n);
        entry.displayName = names[n - 1];
        entry.ipAddress = addresses[n - 1];
        for (int c = 0; c < 8; ++c)
            entry.channels[c] = ChannelConfig{QStringLiteral("In %1").arg(c), QStringLiteral("°C"),
                                              c == 1 ? QStringLiteral("0.01") : QStringLiteral("1"),
                                              QStringLiteral("Out %1").arg(c)};
    }
    return book;
}

bool blockBook(const QString &bookPath, const QString &place)
{
    // The parent folder is made first, so a FIFO or folder can be placed even in a path that did
    // not exist yet.
    if (!QDir().mkpath(QFileInfo(bookPath).path()))
        return false;
    // Any place other than "fifo" makes a directory at the book path.
    if (place == "fifo")
        return ::mkfifo(qPrintable(bookPath), 0600) == 0;
    return QDir().mkpath(bookPath);
}
