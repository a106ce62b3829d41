#pragma once

#include "appui/model/ExportFormat.h"

#include <QCoro/QCoroTask>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include <QMessageBox>
class QPushButton;

namespace ql {
class AppViewModel;
}

namespace ql::views {

// Asks where to save: called with the suggested name (no extension) and the format; calls
// `done` with the chosen path, or nullopt when the user cancelled. May answer later.
using SaveLocationChooser =
    std::function<void(QWidget* parent, const QString& suggestedName, ExportFormat format,
                       std::function<void(std::optional<QString>)> done)>;

// Where the save dialog starts: the user's documents folder, or home when that folder does not
// exist; never the working directory.
QString exportStartFolder();
// The save dialog of the desktop (QFileDialog) with the format's extension, opened in
// exportStartFolder().
SaveLocationChooser fileDialogChooser();

// Writes the document's bytes (UTF-8, no byte-order mark) to `path`, replacing the file.
// Returns the error's description on failure.
std::optional<QString> writeExportDocument(const MinutesExportDocument& document,
                                           const QString& path);

// The export button of the summary heading, its format chooser, the preparation of the
// document from the view model's minutes and the save dialog. Failures go to the view model's
// lastError. GUI thread only.
class ExportSection : public QWidget
{
    Q_OBJECT
public:
    ExportSection(AppViewModel* viewModel, SaveLocationChooser chooser, QWidget* parent = nullptr);

    QPushButton* exportButton() const { return m_button; }
    // The format chooser while it is shown.
    QMessageBox* formatChooser() const { return m_chooser; }
    // Runs the preparation for a format as the chooser's button does.
    void chooseFormat(ExportFormat format);

    bool isPreparingExport() const { return m_isPreparing; }
    const std::optional<MinutesExportDocument>& exportDocument() const { return m_document; }
    ExportFormat exportFormat() const { return m_format; }
    const QString& exportSuggestedName() const { return m_suggestedName; }

    // Re-evaluates whether the button is enabled.
    void refresh();

Q_SIGNALS:
    void exportFinished();

private:
    void showChooser();
    static QCoro::Task<> prepare(QPointer<ExportSection> self, ExportFormat format);
    void presentSaveDialog();

    QPointer<AppViewModel> m_viewModel;
    SaveLocationChooser m_chooseLocation;
    QPushButton* m_button = nullptr;
    QPointer<QMessageBox> m_chooser;
    bool m_isPreparing = false;
    std::optional<MinutesExportDocument> m_document;
    ExportFormat m_format = ExportFormat::markdown;
    QString m_suggestedName;
};

} // namespace ql::views
