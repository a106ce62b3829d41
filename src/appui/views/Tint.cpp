/*
 * Maps each tint to a colour, from the given palette or a fixed value, and wraps it as a style
 * sheet rule.
 */
#include "Tint.h"

namespace ql::views {

QColor tintColour(Tint tint, const QPalette& palette)
{
    switch (tint) {
    case Tint::standard:
    case Tint::primary:
        return palette.color(QPalette::WindowText);
    case Tint::secondary:
        return palette.color(QPalette::PlaceholderText);
    case Tint::tertiary: {
        QColor c = palette.color(QPalette::PlaceholderText);
        // Replaces the palette colour's alpha rather than scaling it.
        c.setAlphaF(0.6);
        return c;
    }
    case Tint::accent:
        return palette.color(QPalette::Highlight);
    case Tint::red:
        return QColor(0xE0, 0x1B, 0x24);
    case Tint::orange:
        return QColor(0xE6, 0x61, 0x00);
    case Tint::green:
        return QColor(0x26, 0xA2, 0x69);
    }
    return palette.color(QPalette::WindowText);
}

QString tintStyle(Tint tint, const QPalette& palette)
{
    if (tint == Tint::standard) {
        return {};
    }
    // HexArgb keeps the alpha, which tertiary depends on; red gives "color: #ffe01b24;".
    return QStringLiteral("color: %1;").arg(tintColour(tint, palette).name(QColor::HexArgb));
}

} // namespace ql::views
