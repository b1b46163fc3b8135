#pragma once

#include <QFont>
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
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"), QStringLiteral("DejaVu Sans")});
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
