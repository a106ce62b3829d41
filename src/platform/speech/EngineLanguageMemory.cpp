/*
 * Keeps a process-wide set of refused engine and language pairs, held in memory only and guarded
 * by one mutex that both public functions take.
 */
#include "EngineLanguageMemory.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace ql::EngineLanguageMemory {
namespace {

QMutex& guard()
{
    static QMutex mutex;
    return mutex;
}

QSet<QString>& refusals()
{
    static QSet<QString> set;
    return set;
}

// Lower-casing makes "JA" and "ja" one entry; the newlines keep the three parts apart.
QString key(const WhisperEngine& engine, const QString& language)
{
    return engine.address() + QLatin1Char('\n') + engine.modelID + QLatin1Char('\n') +
           language.toLower();
}

} // namespace

bool remember(const WhisperEngine& engine, const QString& language)
{
    // Lookup and insert share one lock, so of two racing callers only one gets true.
    const QMutexLocker lock(&guard());
    const QString k = key(engine, language);
    if (refusals().contains(k)) {
        return false;
    }
    refusals().insert(k);
    return true;
}

bool refuses(const WhisperEngine& engine, const QString& language)
{
    const QMutexLocker lock(&guard());
    return refusals().contains(key(engine, language));
}

} // namespace ql::EngineLanguageMemory
