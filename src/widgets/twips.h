#pragma once

#include <QFont>
#include <QFontDatabase>
#include <QRect>
#include <QStringList>
#include <cmath>

// Layout tables give twips; at 96 dots per inch 15 twips make one pixel.
inline constexpr double TwipsPerPixel = 15.0;

inline int twipsToPixels(double twips)
{
    return int(std::lround(twips / TwipsPerPixel));
}

inline QRect twipsRect(double left, double top, double width, double height)
{
    return QRect(twipsToPixels(left), twipsToPixels(top), twipsToPixels(width), twipsToPixels(height));
}

// "MS Sans Serif" with close fallbacks where it is missing.
inline QFont windowFontFamily(double points = 8)
{
    // Only installed families are named: for each absent one Qt has fontconfig sort a fallback list.
    static const QStringList families = [] {
        const QStringList wanted{QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                                 QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans")};
        const QStringList installed = QFontDatabase::families();
        QStringList present;
        for (const QString &family : wanted) {
            if (installed.contains(family, Qt::CaseInsensitive))
                present.append(family);
        }
        return present.isEmpty() ? wanted : present;
    }();
    QFont font;
    font.setFamilies(families);
    font.setPointSizeF(points);
    // Hinting at this small size merges the accents of capitals (Ü, Ő) into the letter.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// The bold 8.25 point font of the channel labels.
inline QFont labelFontFamily()
{
    QFont font = windowFontFamily(8.25);
    font.setBold(true);
    return font;
}
