#pragma once

#include <QColor>
#include <QPalette>

namespace ql::views {

// The named colours of the interface, resolved against the current palette when drawn.
enum class Tint
{
    standard,
    primary,
    secondary,
    tertiary,
    accent,
    red,
    orange,
    green
};

// The colour of a tint in the given palette (system red, orange and green are fixed colours).
QColor tintColour(Tint tint, const QPalette& palette);

// "color: #rrggbb" for a style sheet; empty for Tint::standard.
QString tintStyle(Tint tint, const QPalette& palette);

} // namespace ql::views
