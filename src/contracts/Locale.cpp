/*
 * Derives language and region from an identifier by splitting it into parts. Each call parses
 * again; nothing is cached.
 */
#include "Locale.h"

#include <QRegularExpression>
#include <QStringList>

namespace ql {
namespace {
QStringList parts(const QString& identifier)
{
    // Empty parts are skipped, so a leading separator does not hide the language. "ja_JP.UTF-8"
    // gives ja, JP, UTF and 8.
    static const QRegularExpression separators(QStringLiteral("[-_@.]"));
    return identifier.split(separators, Qt::SkipEmptyParts);
}
} // namespace

QString Locale::languageCode() const
{
    const QStringList p = parts(m_identifier);
    return p.isEmpty() ? QString() : p.first().toLower();
}

QString Locale::regionCode() const
{
    const QStringList p = parts(m_identifier);
    // Starts after the language, which may itself have two letters. The first match wins:
    // "zh-Hans-CN" passes over Hans and gives CN, and "es-419" gives 419.
    for (qsizetype i = 1; i < p.size(); ++i) {
        // Regions are two letters or three digits; skip scripts ("Hans") and the rest.
        const QString& part = p[i];
        const bool letters = part.size() == 2 && part[0].isLetter() && part[1].isLetter();
        const bool digits =
            part.size() == 3 && part[0].isDigit() && part[1].isDigit() && part[2].isDigit();
        if (letters || digits) {
            return part.toUpper();
        }
    }
    return {};
}

QString Locale::bcp47() const
{
    const QString region = regionCode();
    return region.isEmpty() ? languageCode() : languageCode() + QLatin1Char('-') + region;
}

} // namespace ql
