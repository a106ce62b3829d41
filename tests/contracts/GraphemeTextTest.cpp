/*
 * Checks counting and cutting by visible character, trimming of Unicode blanks, and the normal
 * form and equivalence of locale identifiers.
 */
#include "contracts/GraphemeText.h"
#include "contracts/Locale.h"

#include <gtest/gtest.h>

using namespace ql;

TEST(GraphemeText, CountsAndCutsUserPerceivedCharacters)
{
    const QString family = QStringLiteral("👨‍👩‍👧"); // one cluster, several code points
    const QString accented = QStringLiteral("e\u0301");          // e + combining acute
    const QString text = QStringLiteral("ab") + family + accented + QStringLiteral("日本");
    // Two letters, one family, one accented e and two kanji make 6, though the string has 14
    // UTF-16 units. The local variable does not hide the namespace, since a name before :: is
    // looked up only among namespaces and types.
    EXPECT_EQ(text::graphemeCount(text), 6);
    EXPECT_EQ(text::graphemePrefix(text, 3), QStringLiteral("ab") + family);
    EXPECT_EQ(text::graphemePrefix(text, 4), QStringLiteral("ab") + family + accented);
    EXPECT_EQ(text::graphemePrefix(text, 100), text);
    EXPECT_EQ(text::graphemePrefix(text, 0), QString());
    EXPECT_EQ(text::graphemeSuffix(text, 3), accented + QStringLiteral("日本"));
    EXPECT_EQ(text::graphemeSuffix(text, 6), text);
    EXPECT_EQ(text::graphemeCount(QString()), 0);
}

TEST(GraphemeText, TrimsUnicodeWhiteSpace)
{
    EXPECT_EQ(text::trimmed(QStringLiteral("\u3000 \n 要点 \t\r\n")), QStringLiteral("要点"));
    EXPECT_EQ(text::trimmed(QStringLiteral("  ")), QString());
}

TEST(Locale, LanguageAndRegionEquivalence)
{
    EXPECT_TRUE(Locale(QStringLiteral("en_US")).isEquivalent(Locale(QStringLiteral("en-US"))));
    EXPECT_FALSE(Locale(QStringLiteral("en-GB")).isEquivalent(Locale(QStringLiteral("en-US"))));
    EXPECT_FALSE(Locale(QStringLiteral("en")).isEquivalent(Locale(QStringLiteral("en-US"))));
    // The script part in the middle must not be taken for the region.
    EXPECT_EQ(Locale(QStringLiteral("zh_Hans_CN")).regionCode(), QStringLiteral("CN"));
    // Letter case is normalised and the encoding after the dot is dropped.
    EXPECT_EQ(Locale(QStringLiteral("EN_us.UTF-8")).bcp47(), QStringLiteral("en-US"));
    EXPECT_EQ(Locale(QStringLiteral("ja")).bcp47(), QStringLiteral("ja"));
}
