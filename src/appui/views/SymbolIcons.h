#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// Icons named by symbol ("record.circle.fill"): each symbol maps to a freedesktop theme icon,
// with a monochrome picture bundled in the resources when the theme has none. GUI thread only.
namespace ql::views {

struct SymbolMapping
{
    QString themeName;    // freedesktop icon name, "" when the theme has no fitting picture
    QString fallbackPath; // bundled resource (":/ql/symbols/....svg")
};

// The mapping of one symbol; unknown symbols map to a neutral circle.
SymbolMapping symbolMapping(const QString& symbol);
// Every symbol the views use.
QStringList knownSymbols();

// The theme icon when the theme has it, else the bundled picture.
QIcon symbolIcon(const QString& symbol);
// The bundled picture drawn in one colour (for coloured state icons: the tray, badges).
QIcon tintedSymbol(const QString& symbol, const QColor& colour);
// The bundled "MenubarMark" picture as a template image drawn in the given tint.
QIcon menubarMark(const QColor& tint);

// Renders a monochrome resource picture at `size` device pixels in `colour`; null image when the
// picture cannot be read.
QImage renderTinted(const QString& resourcePath, int size, const QColor& colour);

} // namespace ql::views
