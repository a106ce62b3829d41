/*
 * Takes the minutes of the selected recording from a button press to a saved file. A click opens a
 * format chooser, the chosen format starts a coroutine that fetches and renders the minutes, and
 * the result waits in m_document until a save location is answered. Each stage may end long after
 * it began, so the later ones check through a QPointer that the widget still exists. The location
 * chooser is passed in, which keeps the flow independent of the desktop's dialog.
 */
#include "ExportSection.h"

#include "CommonWidgets.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/MeetingMinutes.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>

namespace ql::views {

QString exportStartFolder()
{
    // Qt names $HOME/Documents even where no such folder exists; a dialog told to open a
    // missing folder falls back to the working directory.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

SaveLocationChooser fileDialogChooser()
{
    return [](QWidget* parent, const QString& suggestedName, ExportFormat format,
              std::function<void(std::optional<QString>)> done) {
        auto* dialog = new QFileDialog(parent, QStringLiteral("エクスポート"));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setNameFilter(fileDialogFilter(format));
        dialog->setDefaultSuffix(fileExtension(format));
        // The user's documents folder, not the program's working folder.
        dialog->setDirectory(exportStartFolder());
        // The extension carries no dot of its own, so one is added here: "notes" with the
        // extension "md" becomes "notes.md".
        dialog->selectFile(suggestedName + QLatin1Char('.') + fileExtension(format));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Shared by both handlers because finished also fires after a file was picked. Without the
        // flag, a chosen path would be followed by a second answer saying the user cancelled.
        auto answered = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                         [done, answered](const QString& file) {
                             *answered = true;
                             done(file);
                         });
        QObject::connect(dialog, &QFileDialog::finished, dialog, [done, answered](int) {
            if (!*answered) {
                *answered = true;
                done(std::nullopt);
            }
        });
        // Returns at once; the answer arrives through the two handlers, and the dialog deletes
        // itself when closed.
        dialog->open();
    };
}

// QSaveFile collects the bytes in a temporary file and puts it in place of the target only on
// commit, so a failed write leaves an existing file as it was. Here nullopt means success.
std::optional<QString> writeExportDocument(const MinutesExportDocument& document,
                                           const QString& path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    const QByteArray bytes = document.fileContents();
    // A short count is treated as a failure just like -1, so a partly written document is not
    // committed.
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit()) {
        return file.errorString();
    }
    return std::nullopt;
}

ExportSection::ExportSection(AppViewModel* viewModel, SaveLocationChooser chooser, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_chooseLocation(std::move(chooser)),
      m_suggestedName(minutes::initialSuggestedFileName())
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_button =
        makeButton(QStringLiteral("エクスポート"), QStringLiteral("square.and.arrow.up"),
                   QStringLiteral("議事録を Markdown / プレーンテキストでエクスポートします"));
    layout->addWidget(m_button);
    connect(m_button, &QPushButton::clicked, this, &ExportSection::showChooser);
    if (m_viewModel) {
        // These signals cover the view model's side of what refresh() tests; m_isPreparing changes
        // inside prepare(), which calls refresh() itself.
        for (auto signal :
             {&AppViewModel::selectedRecordingChanged, &AppViewModel::transcribingIDsChanged,
              &AppViewModel::summarizingIDsChanged}) {
            connect(m_viewModel, signal, this, &ExportSection::refresh);
        }
    }
    refresh();
}

void ExportSection::refresh()
{
    // Tested first so that a missing view model ends the condition below before it is
    // dereferenced.
    const bool hasSelection = m_viewModel && m_viewModel->selectedRecording().has_value();
    const bool enabled = hasSelection && !m_isPreparing && !m_viewModel->isTranscribingSelected() &&
                         !m_viewModel->isSummarizingSelected();
    m_button->setEnabled(enabled);
}

void ExportSection::showChooser()
{
    // The box deletes itself on closing, which resets this QPointer, so a later click can open a
    // new one.
    if (m_chooser) {
        return;
    }
    auto* box =
        new QMessageBox(QMessageBox::NoIcon, QStringLiteral("エクスポート形式を選択"),
                        QStringLiteral("エクスポート形式を選択"), QMessageBox::NoButton, this);
    for (ExportFormat format : kAllExportFormats) {
        QPushButton* b = box->addButton(chooserLabel(format), QMessageBox::AcceptRole);
        connect(b, &QPushButton::clicked, this, [this, format] { chooseFormat(format); });
    }
    box->addButton(QStringLiteral("キャンセル"), QMessageBox::RejectRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_chooser = box;
    box->open();
}

void ExportSection::chooseFormat(ExportFormat format)
{
    prepare(this, format);
}

// Static, with the widget held by a QPointer in the coroutine's own frame, because the widget may
// be destroyed while the minutes are awaited.
QCoro::Task<> ExportSection::prepare(QPointer<ExportSection> self, ExportFormat format)
{
    if (!self || !self->m_viewModel || !self->m_viewModel->selectedRecording()) {
        co_return;
    }
    // Set before the wait so that the button stays disabled until the minutes arrive or fail.
    self->m_isPreparing = true;
    self->refresh();
    // A copy, since the selection may change during the wait.
    const Recording recording = *self->m_viewModel->selectedRecording();
    QPointer<AppViewModel> viewModel = self->m_viewModel;
    std::optional<MeetingMinutes> minutes;
    // Kept for later so that the check for a destroyed widget comes before either outcome is
    // handled.
    std::exception_ptr failure;
    try {
        minutes = co_await viewModel->minutes(recording);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    self->m_isPreparing = false;
    if (failure) {
        if (viewModel) {
            viewModel->setLastError(QStringLiteral("エクスポート用データの生成に失敗しました: ") +
                                    describeError(failure));
        }
        self->refresh();
        Q_EMIT self->exportFinished();
        co_return;
    }
    // Format, name and document are all set before presentSaveDialog(), which reads them.
    self->m_format = format;
    self->m_suggestedName = minutes::suggestedFileName(minutes->recording);
    self->m_document = MinutesExportDocument{minutes->render(format), format};
    self->refresh();
    self->presentSaveDialog();
}

void ExportSection::presentSaveDialog()
{
    QPointer<ExportSection> self(this);
    m_chooseLocation(window(), m_suggestedName, m_format, [self](std::optional<QString> path) {
        if (!self) {
            return;
        }
        // Emptied whatever the answer, so a cancelled export keeps no document behind and a
        // repeated answer would find nothing to write.
        const std::optional<MinutesExportDocument> document =
            std::exchange(self->m_document, std::nullopt);
        if (path && document) {
            if (const auto error = writeExportDocument(*document, *path);
                error && self->m_viewModel) {
                self->m_viewModel->setLastError(QStringLiteral("エクスポートに失敗しました: ") +
                                                *error);
            }
        }
        // Emitted after a save, a cancel or a failed write alike; listeners learn of an error from
        // the view model.
        Q_EMIT self->exportFinished();
    });
}

} // namespace ql::views
