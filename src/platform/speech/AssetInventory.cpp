/*
 * Checks which speech models are absent from disk. Each transcriber's locale goes into the list
 * when its local model files can't be read, and a non-empty list becomes a request whose run only
 * throws.
 */
#include "AssetInventory.h"

#include "SpeechModelCatalog.h"

#include "contracts/QuorumError.h"

#include <QFileInfo>

namespace ql {
namespace {
bool complete(const std::optional<SpeechModel>& m)
{
    // The directory alone proves little, so one file inside it is probed too; an empty optional
    // counts as incomplete.
    return m && QFileInfo(m->acousticModelDir + QStringLiteral("/mdef")).isReadable() &&
           QFileInfo(m->dictionary).isReadable() && QFileInfo(m->languageModel).isReadable();
}
} // namespace

void AssetInstallationRequest::downloadAndInstall()
{
    throw PlatformError(
        QStringLiteral("No speech model for %1; models are not downloaded, place "
                       "one under %2/<locale>/")
            .arg(m_missing.join(QStringLiteral(", ")), SpeechModelCatalog::userModelsRoot()));
}

std::unique_ptr<AssetInstallationRequest> AssetInventory::assetInstallationRequest(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& supporting)
{
    QStringList missing;
    for (const auto& t : supporting) {
        // A Whisper-class engine brings its own model; only PocketSphinx's are files here.
        const bool local =
            !t || !t->engine() || t->engine()->kind == SpeechEngineChoice::Kind::pocketSphinx;
        // Null transcribers are skipped, and two with the same locale and no model give one entry.
        if (t && local && !complete(t->model()) && !missing.contains(t->locale().identifier())) {
            missing.append(t->locale().identifier());
        }
    }
    if (missing.isEmpty()) {
        return nullptr;
    }
    return std::make_unique<AssetInstallationRequest>(missing);
}

} // namespace ql
