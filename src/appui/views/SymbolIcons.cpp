/*
 * Turns a symbol name into a QIcon, either from the desktop theme or from a bundled SVG.
 * symbolMapping looks the name up in one constant table; symbolIcon prefers the theme picture,
 * while tintedSymbol goes straight to the bundled one. Tinted icons carry a TintedEngine, which
 * holds a path and a colour and has renderTinted build the picture again for each paint or pixmap
 * request. The bundled resources must be registered before a path is opened, which resourcePath
 * and menubarMark see to.
 */
#include "SymbolIcons.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>

// Stays outside the namespaces because Q_INIT_RESOURCE declares a function that must resolve at
// global scope; inside ql::views the link would fail.
static void initSymbolResources()
{
    Q_INIT_RESOURCE(symbols);
}

namespace ql::views {
namespace {

void ensureResources()
{
    // The initialiser runs on the first call only, so the registration happens once however many
    // paths are built.
    static const bool done = [] {
        initSymbolResources();
        return true;
    }();
    Q_UNUSED(done);
}

struct Entry
{
    const char* symbol;
    // Empty when the bundled picture is to be used whatever the theme holds; symbolIcon tests for
    // that.
    const char* themeName;
    // File name without folder or suffix, which resourcePath adds: "mic" becomes
    // ":/ql/symbols/mic.svg".
    const char* fallback;
};

// Each symbol: the freedesktop icon that shows the same thing, and our bundled picture.
constexpr Entry kSymbols[] = {
    {"record.circle.fill", "media-record-symbolic", "record-fill"},
    {"pause.circle.fill", "media-playback-pause-symbolic", "pause-fill"},
    {"pause.circle", "media-playback-pause-symbolic", "pause"},
    {"stop.circle.fill", "media-playback-stop-symbolic", "stop-fill"},
    {"play.circle.fill", "media-playback-start-symbolic", "play-fill"},
    {"exclamationmark.circle.fill", "dialog-error-symbolic", "exclamation-circle"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic", "warning-triangle"},
    {"mic.circle", "audio-input-microphone-symbolic", "mic"},
    {"mic.fill", "audio-input-microphone-symbolic", "mic"},
    {"mic.slash", "microphone-disabled-symbolic", "mic-slash"},
    {"arrow.down.circle", "document-save-symbolic", "arrow-down-circle"},
    {"waveform.badge.magnifyingglass", "", "waveform-search"},
    {"waveform", "", "waveform"},
    {"waveform.badge.plus", "", "plus-wave"},
    {"circle", "", "circle"},
    {"circle.dashed", "", "circle-dashed"},
    {"hourglass", "content-loading-symbolic", "hourglass"},
    {"list.bullet.rectangle", "view-list-symbolic", "list"},
    {"wand.and.stars", "", "wand"},
    {"arrow.clockwise", "view-refresh-symbolic", "refresh"},
    {"arrow.triangle.2.circlepath", "media-playlist-repeat-symbolic", "cycle"},
    {"folder", "folder-symbolic", "folder"},
    {"trash", "user-trash-symbolic", "trash"},
    {"text.bubble", "", "bubble"},
    {"text.bubble.fill", "", "bubble"},
    {"ellipsis.bubble", "", "bubble"},
    {"checkmark.seal.fill", "", "checkmark-seal"},
    {"checkmark.circle.fill", "emblem-ok-symbolic", "checkmark-circle"},
    {"checkmark.circle", "object-select-symbolic", "checkmark-circle"},
    {"speaker.slash", "audio-volume-muted-symbolic", "speaker-slash"},
    {"speaker.wave.2.fill", "audio-speakers-symbolic", "speaker"},
    {"calendar", "x-office-calendar-symbolic", "calendar"},
    {"clock", "preferences-system-time-symbolic", "clock"},
    {"ellipsis", "view-more-symbolic", "ellipsis"},
    {"text.alignleft", "format-justify-left-symbolic", "align-left"},
    {"doc.on.doc", "edit-copy-symbolic", "copy"},
    {"doc.text", "text-x-generic-symbolic", "document"},
    {"doc.text.magnifyingglass", "system-search-symbolic", "document"},
    {"xmark.circle.fill", "window-close-symbolic", "xmark-circle"},
    {"sparkles", "starred-symbolic", "sparkles"},
    {"person", "avatar-default-symbolic", "person"},
    {"person.fill", "avatar-default-symbolic", "person"},
    {"square.and.arrow.up", "document-send-symbolic", "share"},
    {"stethoscope", "", "stethoscope"},
    {"checkmark.shield", "security-high-symbolic", "shield"},
    {"lock.shield.fill", "changes-prevent-symbolic", "shield"},
    {"gearshape", "emblem-system-symbolic", "gear"},
    {"magnifyingglass", "system-search-symbolic", "magnifier"},
};

QString resourcePath(const char* file)
{
    ensureResources();
    return QStringLiteral(":/ql/symbols/") + QLatin1String(file) + QStringLiteral(".svg");
}

// Draws a bundled monochrome picture in one colour at every requested size.
class TintedEngine final : public QIconEngine
{
public:
    TintedEngine(QString path, QColor colour) : m_path(std::move(path)), m_colour(colour) {}

    // Fits a square picture into rect and centres it. An unreadable picture gives a null image,
    // and nothing is drawn.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // Counted in device pixels to stay sharp on scaled screens: a 24 by 16 rect at ratio 2
        // gives 32.
        const int side = int(std::min(rect.width(), rect.height()) * dpr);
        QImage image = renderTinted(m_path, side, colourFor(mode));
        image.setDevicePixelRatio(dpr);
        // Back to logical units, which rect uses too. A picture 16 wide in a 24 wide rect starts 4
        // from its left edge.
        const QSize logical = image.size() / dpr;
        const QPoint topLeft(rect.x() + (rect.width() - logical.width()) / 2,
                             rect.y() + (rect.height() - logical.height()) / 2);
        painter->drawImage(topLeft, image);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        const int side = std::min(size.width(), size.height());
        QPixmap pm = QPixmap::fromImage(renderTinted(m_path, side, colourFor(mode)));
        return pm;
    }

    QIconEngine* clone() const override { return new TintedEngine(m_path, m_colour); }
    QString key() const override { return QStringLiteral("ql.tinted"); }

private:
    // Disabled icons drop to 35% of the colour's own alpha, so a translucent tint fades further:
    // 0.6 becomes 0.21. The other modes use the colour unchanged.
    QColor colourFor(QIcon::Mode mode) const
    {
        if (mode != QIcon::Disabled) {
            return m_colour;
        }
        QColor c = m_colour;
        c.setAlphaF(c.alphaF() * 0.35);
        return c;
    }

    QString m_path;
    QColor m_colour;
};

} // namespace

// Scans the table from the top and compares exactly, case included. An unknown name gets an empty
// theme name, so symbolIcon skips the theme for it.
SymbolMapping symbolMapping(const QString& symbol)
{
    for (const Entry& e : kSymbols) {
        if (symbol == QLatin1String(e.symbol)) {
            return {QLatin1String(e.themeName), resourcePath(e.fallback)};
        }
    }
    return {QString(), resourcePath("circle")};
}

QStringList knownSymbols()
{
    QStringList out;
    for (const Entry& e : kSymbols) {
        out << QLatin1String(e.symbol);
    }
    return out;
}

QIcon symbolIcon(const QString& symbol)
{
    const SymbolMapping m = symbolMapping(symbol);
    // A theme may lack the name, and fromTheme alone would then give a null icon instead of the
    // bundled picture.
    if (!m.themeName.isEmpty() && QIcon::hasThemeIcon(m.themeName)) {
        return QIcon::fromTheme(m.themeName);
    }
    return QIcon(m.fallbackPath);
}

QIcon tintedSymbol(const QString& symbol, const QColor& colour)
{
    return QIcon(new TintedEngine(symbolMapping(symbol).fallbackPath, colour));
}

QIcon menubarMark(const QColor& tint)
{
    // This path is not built by resourcePath, so the resources must be registered here.
    ensureResources();
    return QIcon(new TintedEngine(QStringLiteral(":/ql/symbols/menubar-mark.svg"), tint));
}

QImage renderTinted(const QString& resourcePath, int size, const QColor& colour)
{
    if (size <= 0) {
        return {};
    }
    QIcon source(resourcePath);
    QImage image = source.pixmap(QSize(size, size)).toImage();
    if (image.isNull()) {
        return {};
    }
    // The loop reads and writes whole 32-bit premultiplied pixels, so the format must be this one
    // whatever was loaded.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Keep the picture's coverage, replace its colour: white details inside a filled shape
    // become holes, so the tint reads on any background.
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb px = line[x];
            const int alpha = qAlpha(px);
            if (alpha == 0) {
                continue;
            }
            // Unpremultiplied lightness: black ink is opaque, white ink is a hole.
            const int lightness = qGray(qUnpremultiply(px));
            // Dark ink keeps its alpha and lighter ink loses it in proportion: at alpha 255,
            // lightness 0 gives 255, 128 gives 127 and 255 gives 0.
            const int coverage = alpha * (255 - lightness) / 255;
            // Scales by the tint's own alpha, which is how the disabled fade reaches the pixels:
            // coverage 127 with tint alpha 128 gives 63.
            const int a = coverage * colour.alpha() / 255;
            line[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), a));
        }
    }
    return image;
}

} // namespace ql::views
