#pragma once

#include <QHashFunctions>
#include <QString>

namespace ql {

// A speech-recognition locale, carried by its identifier text ("en-US", "ja_JP", "de").
class Locale
{
public:
    Locale() = default;
    explicit Locale(QString identifier) : m_identifier(std::move(identifier)) {}

    const QString& identifier() const { return m_identifier; }
    // Lower-case language code ("en"), from the part before the first '-' or '_'.
    QString languageCode() const;
    // Upper-case region code ("US"), or empty when the identifier names none.
    QString regionCode() const;
    // "en-US" for "en_US" or "EN-us"; the language alone when there is no region.
    QString bcp47() const;
    // Same language and same region (both absent counts as the same).
    bool isEquivalent(const Locale& other) const
    {
        return languageCode() == other.languageCode() && regionCode() == other.regionCode();
    }

    friend bool operator==(const Locale&, const Locale&) = default;

private:
    QString m_identifier;
};

inline size_t qHash(const Locale& l, size_t seed = 0)
{
    return qHash(l.identifier(), seed);
}

} // namespace ql
