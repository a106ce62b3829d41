/*
 * Describes the minutes to the model as two schemas, one nested in the other, and moves drafts
 * between JSON and the structs. Reading is strict: fromGeneratedContent() uses small readers that
 * throw a decodingFailure at the first property that does not fit, so a caller never gets half a
 * draft. Each key stands in the schema, in the reader and in the writer, and must be the same in
 * all three.
 */
#include "MeetingSummaryDraft.h"

#include "platform/languagemodel/GenerationError.h"

#include <QJsonArray>

namespace ql {
namespace {

using lm::GenerationSchema;
using T = GenerationSchema::PropertyType;

// Names the place in the message, as in "DraftActionItem.title: expected a string". As it never
// returns, the readers can use the value right after their check.
[[noreturn]] void notConforming(const QString& typeName, const QString& property,
                                const char* expected)
{
    throw lm::GenerationError(
        lm::GenerationError::Kind::decodingFailure,
        QStringLiteral("%1.%2: expected %3").arg(typeName, property, QLatin1String(expected)));
}

// A missing key gives an undefined value, which is no string, so missing, null and wrongly typed
// properties all fail here. An empty text passes.
QString readText(const QJsonObject& content, const QString& typeName, const QString& key)
{
    const QJsonValue value = content.value(key);
    if (!value.isString()) {
        notConforming(typeName, key, "a string");
    }
    return value.toString();
}

QJsonArray readArray(const QJsonObject& content, const QString& typeName, const QString& key)
{
    // Only a missing key is undefined; a null falls through to the array check and gets that
    // message. An empty array is accepted.
    const QJsonValue value = content.value(key);
    if (value.isUndefined()) {
        // An engine that ignored the schema, or a model that stopped writing early.
        notConforming(typeName, key, "the list, which is missing");
    }
    if (!value.isArray()) {
        notConforming(typeName, key, "an array");
    }
    return value.toArray();
}

QStringList readTexts(const QJsonObject& content, const QString& typeName, const QString& key)
{
    QStringList texts;
    for (const QJsonValue& element : readArray(content, typeName, key)) {
        // One wrong element fails the whole list: ["a", 3] throws, and "a" is not returned.
        if (!element.isString()) {
            notConforming(typeName, key, "an array of strings");
        }
        texts.append(element.toString());
    }
    return texts;
}

// These names serve both as schema names and in the error messages.
const QString kDraft = QStringLiteral("MeetingSummaryDraft");
const QString kItem = QStringLiteral("DraftActionItem");

} // namespace

const GenerationSchema& DraftActionItem::generationSchema()
{
    // Built on the first call, which is thread-safe for a local static, and the reference stays
    // valid afterwards. The null pointers mark properties without a nested schema.
    static const GenerationSchema schema{
        kItem,
        QStringLiteral("アクションアイテムのドラフト"),
        {
            {QStringLiteral("title"), QStringLiteral("アクションアイテムの短い見出し（日本語）"),
             T::string, nullptr},
            {QStringLiteral("assignee"), QStringLiteral("担当者の名前。不明な場合は空文字列にする"),
             T::string, nullptr},
            {QStringLiteral("dueDateString"),
             QStringLiteral("期日（ISO 8601 形式 'yyyy-MM-dd' または 'yyyy-MM-ddTHH:mm:ssZ'）。"
                            "不明な場合は空文字列にする"),
             T::string, nullptr},
        }};
    return schema;
}

const GenerationSchema& MeetingSummaryDraft::generationSchema()
{
    // The schema of an action item is copied into the shared pointer. The overview alone is marked
    // nonEmpty, which matches the check in fromGeneratedContent().
    static const GenerationSchema schema{
        kDraft,
        QStringLiteral("会議の文字起こしから抽出した構造化要約のドラフト"),
        {
            {QStringLiteral("overview"), QStringLiteral("会議全体の概要を 2〜4 文の日本語で述べる"),
             T::string, nullptr, /*nonEmpty=*/true},
            {QStringLiteral("decisions"),
             QStringLiteral("会議中に下された決定事項を、簡潔な日本語の文で列挙する"),
             T::stringList, nullptr},
            {QStringLiteral("actionItems"),
             QStringLiteral("アクションアイテム（誰が何をいつまでに）を一覧にする"), T::objectList,
             std::make_shared<const GenerationSchema>(DraftActionItem::generationSchema())},
            {QStringLiteral("openQuestions"),
             QStringLiteral("未解決の問い・疑問点を簡潔に列挙する"), T::stringList, nullptr},
            {QStringLiteral("reviewItems"),
             QStringLiteral("次回レビュー時に確認すべき項目を列挙する"), T::stringList, nullptr},
        }};
    return schema;
}

DraftActionItem DraftActionItem::fromGeneratedContent(const QJsonObject& content)
{
    // The values are matched to the fields by position, so their order must follow the struct. A
    // braced list is evaluated from left to right, so the first bad property is the one reported.
    return DraftActionItem{
        readText(content, kItem, QStringLiteral("title")),
        readText(content, kItem, QStringLiteral("assignee")),
        readText(content, kItem, QStringLiteral("dueDateString")),
    };
}

QJsonObject DraftActionItem::generatedContent() const
{
    // An unknown assignee or due date is written as an empty text and not left out, since the
    // reader refuses a missing key.
    return QJsonObject{{QStringLiteral("title"), title},
                       {QStringLiteral("assignee"), assignee},
                       {QStringLiteral("dueDateString"), dueDateString}};
}

MeetingSummaryDraft MeetingSummaryDraft::fromGeneratedContent(const QJsonObject& content)
{
    MeetingSummaryDraft draft;
    draft.overview = readText(content, kDraft, QStringLiteral("overview"));
    // Minutes without an overview are no minutes, however well the lists are formed.
    if (draft.overview.trimmed().isEmpty()) {
        notConforming(kDraft, QStringLiteral("overview"), "a text, and it is empty");
    }
    draft.decisions = readTexts(content, kDraft, QStringLiteral("decisions"));
    for (const QJsonValue& element : readArray(content, kDraft, QStringLiteral("actionItems"))) {
        if (!element.isObject()) {
            notConforming(kDraft, QStringLiteral("actionItems"), "an array of objects");
        }
        // An error inside an item names DraftActionItem and its property, not the list or the
        // item's position.
        draft.actionItems.append(DraftActionItem::fromGeneratedContent(element.toObject()));
    }
    draft.openQuestions = readTexts(content, kDraft, QStringLiteral("openQuestions"));
    draft.reviewItems = readTexts(content, kDraft, QStringLiteral("reviewItems"));
    return draft;
}

// The inverse of fromGeneratedContent(): reading the result back gives an equal draft, unless the
// overview is blank, which the reader refuses.
QJsonObject MeetingSummaryDraft::generatedContent() const
{
    QJsonArray items;
    for (const DraftActionItem& item : actionItems) {
        items.append(item.generatedContent());
    }
    return QJsonObject{{QStringLiteral("overview"), overview},
                       {QStringLiteral("decisions"), QJsonArray::fromStringList(decisions)},
                       {QStringLiteral("actionItems"), items},
                       {QStringLiteral("openQuestions"), QJsonArray::fromStringList(openQuestions)},
                       {QStringLiteral("reviewItems"), QJsonArray::fromStringList(reviewItems)}};
}

} // namespace ql
