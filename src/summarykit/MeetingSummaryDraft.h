#pragma once

#include "platform/languagemodel/GenerationSchema.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace ql {

// One action item as the model writes it; unknown assignee or due date are empty texts.
struct DraftActionItem
{
    QString title;
    QString assignee;
    QString dueDateString;

    static const lm::GenerationSchema& generationSchema();
    // Throws lm::GenerationError(decodingFailure) when a property is missing or of another type.
    static DraftActionItem fromGeneratedContent(const QJsonObject& content);
    QJsonObject generatedContent() const;

    friend bool operator==(const DraftActionItem&, const DraftActionItem&) = default;
};

// The structured minutes the model fills (guided generation into this schema).
struct MeetingSummaryDraft
{
    QString overview;
    QStringList decisions;
    QList<DraftActionItem> actionItems;
    QStringList openQuestions;
    QStringList reviewItems;

    static const lm::GenerationSchema& generationSchema();
    // Throws lm::GenerationError(decodingFailure) when a property is missing or of another type,
    // or the overview is empty or only white space.
    static MeetingSummaryDraft fromGeneratedContent(const QJsonObject& content);
    QJsonObject generatedContent() const;

    friend bool operator==(const MeetingSummaryDraft&, const MeetingSummaryDraft&) = default;
};

} // namespace ql
