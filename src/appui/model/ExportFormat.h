#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <array>
#include <optional>

namespace ql {

// The file formats minutes can be exported in, in the order of the format chooser.
enum class ExportFormat
{
    markdown,
    plainText
};

inline constexpr std::array<ExportFormat, 2> kAllExportFormats{ExportFormat::markdown,
                                                               ExportFormat::plainText};

// "markdown" / "plainText".
QString rawValue(ExportFormat format);
std::optional<ExportFormat> exportFormatFromRawValue(const QString& text);
// "Markdown (.md)" / "プレーンテキスト (.txt)".
QString chooserLabel(ExportFormat format);
// "md" / "txt" (without the dot).
QString fileExtension(ExportFormat format);
// "text/markdown" / "text/plain": the content type handed to the save dialog's filter.
QString mimeTypeName(ExportFormat format);
// Save-dialog filter such as "Markdown (*.md)".
QString fileDialogFilter(ExportFormat format);

// The document handed to the save dialog: the rendered minutes and their format. Written as the
// UTF-8 bytes of the text without a byte-order mark.
struct MinutesExportDocument
{
    QString text;
    ExportFormat format = ExportFormat::markdown;

    QByteArray fileContents() const { return text.toUtf8(); }
    // Opening such a file: UTF-8 text (empty when undecodable), format markdown.
    static MinutesExportDocument fromFileContents(const QByteArray& bytes);

    friend bool operator==(const MinutesExportDocument&, const MinutesExportDocument&) = default;
};

} // namespace ql

Q_DECLARE_METATYPE(ql::ExportFormat)
