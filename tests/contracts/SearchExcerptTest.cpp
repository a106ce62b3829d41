// The line shown under a search result: the matching line, cut around the match when long.
#include "contracts/SearchHit.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

// The expected texts fix a window of 60 UTF-16 units, with 20 of them before the match when there
// is enough text on both sides. An ellipsis is added outside the window at each end that was cut.
TEST(SearchExcerpt, ShowsTheMatchingLineCutAroundTheMatch)
{
    const QString longLine =
        QString(50, QChar(u'あ')) + QStringLiteral("展示会") + QString(50, QChar(u'い'));
    struct Case
    {
        const char* name;
        QString text;
        QString query;
        QString expected;
    };
    // In the long line the window holds 20 + 3 + 37 = 60 units. A match at the very start leaves 3
    // + 57, and near the end the window moves back to fill itself with 57 + 3. An absent or empty
    // query gives an empty excerpt, not the start of the text.
    const Case cases[] = {
        {"a short line whole", "来月の展示会の準備", "展示会", "来月の展示会の準備"},
        {"only the matching line of several", "概要\n展示会に出る\n予算", "展示会", "展示会に出る"},
        {"blanks at the ends trimmed", "  展示会の件  ", "展示会", "展示会の件"},
        {"case-insensitive", "Review the Roadmap", "roadmap", "Review the Roadmap"},
        {"a match across lines joins them", "展示\n会場", "示\n会", "展示 会場"},
        {"not in the text", "おはよう", "展示会", ""},
        {"empty query", "おはよう", "", ""},
        {"a long line cut on both sides", longLine, "展示会",
         "…" + QString(20, QChar(u'あ')) + "展示会" + QString(37, QChar(u'い')) + "…"},
        {"a long line matched at its start cut at its end", "展示会" + QString(80, QChar(u'い')),
         "展示会", "展示会" + QString(57, QChar(u'い')) + "…"},
        {"a long line matched at its end cut at its start", QString(80, QChar(u'あ')) + "展示会",
         "展示会", "…" + QString(57, QChar(u'あ')) + "展示会"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(searchExcerpt(c.text, c.query), c.expected);
    }
}

TEST(SearchExcerpt, NeverSplitsACharacterOutsideTheBasicPlane)
{
    // U+20BB7 (𠮷) is two UTF-16 units; a cut between them would leave half a character.
    QString text;
    for (int i = 0; i < 40; ++i) {
        text += QString::fromUcs4(U"𠮷");
    }
    // The match starts at unit 81, so the window runs from 61 to 121. The pairs lie at 60-61 and
    // 120-121, and both bounds fall inside one.
    text += QStringLiteral("x会議y"); // puts both cut points on a pair's second half
    for (int i = 0; i < 40; ++i) {
        text += QString::fromUcs4(U"𠮷");
    }
    const QString excerpt = searchExcerpt(text, QStringLiteral("会議"));
    ASSERT_TRUE(excerpt.contains(QStringLiteral("会議")));
    for (qsizetype i = 0; i < excerpt.size(); ++i) {
        if (excerpt.at(i).isHighSurrogate()) {
            // Checked with ASSERT so that the test stops before at() reads past the end.
            ASSERT_LT(i + 1, excerpt.size());
            EXPECT_TRUE(excerpt.at(i + 1).isLowSurrogate()) << i;
            ++i;
        } else {
            EXPECT_FALSE(excerpt.at(i).isLowSurrogate()) << i;
        }
    }
}

TEST(SearchExcerpt, MinutesTextHasOneLinePerItem)
{
    const SummaryDocument doc{QUuid::createUuid(),
                              "概要です",
                              {"決定A", "決定B"},
                              {{"見積もり", QStringLiteral("佐藤"), {}}, {"連絡", {}, {}}},
                              {"問い"},
                              {"確認"},
                              QDateTime(),
                              std::nullopt};
    // The assignee follows the title after a blank, and an item without one gets no trailing
    // blank. The id and dates stay out of the text.
    EXPECT_EQ(summarySearchText(doc), "概要です\n決定A\n決定B\n見積もり 佐藤\n連絡\n問い\n確認");
}

} // namespace
} // namespace ql
