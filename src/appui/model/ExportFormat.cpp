/*
 * Maps a format to its strings by testing for plainText and giving the markdown string otherwise,
 * and turns a file's bytes back into a document. Parsing a raw name runs rawValue over the format
 * list, so the two directions cannot drift apart.
 */
#include "ExportFormat.h"

#include <QStringDecoder>

namespace ql {

QString rawValue(ExportFormat format)
{
    return format == ExportFormat::plainText ? QStringLiteral("plainText")
                                             : QStringLiteral("markdown");
}

std::optional<ExportFormat> exportFormatFromRawValue(const QString& text)
{
    // The match is exact and case-sensitive; unknown or empty text ends in nullopt.
    for (const ExportFormat format : kAllExportFormats) {
        if (rawValue(format) == text) {
            return format;
        }
    }
    return std::nullopt;
}

QString chooserLabel(ExportFormat format)
{
    return format == ExportFormat::plainText ? QStringLiteral("プレーンテキスト (.txt)")
                                             : QStringLiteral("Markdown (.md)");
}

QString fileExtension(ExportFormat format)
{
    return format == ExportFormat::plainText ? QStringLiteral("txt") : QStringLiteral("md");
}

QString mimeTypeName(ExportFormat format)
{
    return format == ExportFormat::plainText ? QStringLiteral("text/plain")
                                             : QStringLiteral("text/markdown");
}

QString fileDialogFilter(ExportFormat format)
{
    return format == ExportFormat::plainText ? QStringLiteral("プレーンテキスト (*.txt)")
                                             : QStringLiteral("Markdown (*.md)");
}

MinutesExportDocument MinutesExportDocument::fromFileContents(const QByteArray& bytes)
{
    // Stateless makes a multi-byte sequence cut off at the end an error instead of holding it back
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        // One bad sequence discards the whole text, so no replacement characters reach the
        // document.
        text.clear();
    }
    return {text, ExportFormat::markdown};
}

} // namespace ql
