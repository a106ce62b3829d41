#pragma once

#include "SpeechTranscriber.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace ql {

// A pending installation of speech models. Models are never downloaded here: the only request
// ever made names models that have gone missing since their locale was looked up, and running it
// fails with a PlatformError saying where to place them.
class AssetInstallationRequest
{
public:
    explicit AssetInstallationRequest(QStringList missingLocales)
        : m_missing(std::move(missingLocales))
    {}
    const QStringList& missingLocales() const { return m_missing; }
    // Blocking; throws PlatformError (there is no download source).
    void downloadAndInstall();

private:
    QStringList m_missing;
};

// Which model assets the given transcribers still need. Thread-safe.
namespace AssetInventory {
// Nothing when every transcriber's model is present; otherwise a request for the missing ones.
std::unique_ptr<AssetInstallationRequest>
assetInstallationRequest(const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting);
} // namespace AssetInventory

} // namespace ql
