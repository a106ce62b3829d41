#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace ql {

// One action item of a summary; equality by all three fields.
struct ActionItem
{
    QString title;
    std::optional<QString> assignee;
    std::optional<QDateTime> dueDate;

    friend bool operator==(const ActionItem&, const ActionItem&) = default;
};

// The structured minutes of one recording.
struct SummaryDocument
{
    QUuid recordingID;
    QString overview;
    QStringList decisions;
    QList<ActionItem> actionItems;
    QStringList openQuestions;
    QStringList reviewItems;
    QDateTime generatedAt;
    // How much of the transcript the model read, as a share of its characters: 1 when it read
    // all of it, less when a part had to be left out; absent when not recorded.
    std::optional<double> coverage;

    friend bool operator==(const SummaryDocument&, const SummaryDocument&) = default;
};

size_t qHash(const ActionItem& item, size_t seed = 0);
size_t qHash(const SummaryDocument& doc, size_t seed = 0);

} // namespace ql
