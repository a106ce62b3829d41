// Where the minutes' items were said, and the open action items across recordings.
#include "AppViewModel.h"

#include "OpenActions.h"
#include "ViewModelTexts.h"

#include <QCoro/QCoroFuture>

#include <QLoggingCategory>

// Keeps two published lists up to date: the evidence for the selected recording's minutes and the
// open action items across recordings. Both pass through setters that signal only a real change.
// An evidence load carries the generation it started under, and its result is dropped if that has
// moved on. Marking an action item done is stored first, then the whole list is read again.
Q_DECLARE_LOGGING_CATEGORY(lcViewModel)

namespace ql {

void AppViewModel::setSummaryEvidence(const EvidenceList& evidence)
{
    if (m_summaryEvidence == evidence) {
        return;
    }
    m_summaryEvidence = evidence;
    Q_EMIT summaryEvidenceChanged();
}

void AppViewModel::setOpenActionItems(const OpenActionList& items)
{
    if (m_openActionItems == items) {
        return;
    }
    m_openActionItems = items;
    Q_EMIT openActionItemsChanged();
}

// The generation rises at once, not when the load begins, so a load already under way is out of
// date from here on.
void AppViewModel::scheduleEvidenceReload()
{
    // A selection or a stored transcript changes several fields in a row: one load after them.
    ++m_evidenceGeneration;
    m_evidenceTimer.start();
}

QCoro::Task<> AppViewModel::reloadEvidence()
{
    QPointer<AppViewModel> self(this);
    const quint64 generation = m_evidenceGeneration;
    // Without a recording, a summary document or segments nothing is loaded, and links from an
    // earlier selection are cleared.
    if (!m_selectedRecording || !m_summaryDocument || m_segments.isEmpty()) {
        setSummaryEvidence({});
        co_return;
    }
    const QUuid id = m_selectedRecording->id;
    const auto repository = m_repository;
    EvidenceList loaded;
    try {
        loaded = co_await repository->loadEvidence(id);
    } catch (const std::exception& e) {
        // The minutes stay readable without their links; the next change loads again.
        qCWarning(lcViewModel) << "loading the evidence of the minutes failed:" << e.what();
        // An outdated load that fails must not clear what a newer one has set.
        if (self && generation == self->m_evidenceGeneration) {
            self->setSummaryEvidence({});
        }
        co_return;
    }
    // The selection may have changed during the wait without a new generation yet, so the
    // recording is checked too.
    if (!self || generation != self->m_evidenceGeneration || !self->isSelected(id)) {
        co_return;
    }
    self->setSummaryEvidence(loaded);
}

QCoro::Task<> AppViewModel::refreshOpenActionItems()
{
    QPointer<AppViewModel> self(this);
    const auto repository = m_repository;
    OpenActionList items;
    std::exception_ptr error;
    try {
        items = co_await repository->listOpenActionItems();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::openActionsFailedPrefix(), error);
        co_return;
    }
    setOpenActionItems(openactions::sorted(items, QDate::currentDate()));
}

QCoro::Task<> AppViewModel::markActionItemDone(OpenActionItem item)
{
    QPointer<AppViewModel> self(this);
    const auto repository = m_repository;
    std::exception_ptr error;
    try {
        co_await repository->setActionItemDone(item.recordingID, item.item.title, true);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (error) {
        reportError(texts::markDoneFailedPrefix(), error);
        co_return;
    }
    // Reached only after a successful store; on failure the shown list stays as it was.
    co_await refreshOpenActionItems();
}

} // namespace ql
