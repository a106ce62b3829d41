// Textual forms of the error enumerations: the case name, then the payload in parentheses with
// labelled elements written "label: value" and values in their debugging form.
#include "AudioCaptureError.h"
#include "RepositoryError.h"
#include "SummaryError.h"
#include "TranscriptionError.h"

#include <QStringList>

namespace ql {
namespace {

QString urlText(const QUrl& url)
{
    // The fully encoded form is plain ASCII, so a space in a path reads as %20. URL payloads go in
    // without a label or quotes.
    return QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded));
}

// Elements must arrive finished, already labelled and quoted, as nothing is escaped here. An empty
// list would still give "name()", which is why cases without a payload return their bare name
// instead of calling this.
QString withPayload(QLatin1String name, const QStringList& elements)
{
    return name + QLatin1Char('(') + elements.join(QLatin1String(", ")) + QLatin1Char(')');
}

// The value is inserted as it stands: free text has to pass through debugQuoted first, while
// numbers go in plain, so a status of 12 reads "status: 12".
QString labelled(QLatin1String label, const QString& value)
{
    return label + QLatin1String(": ") + value;
}

// QUuid writes lower-case hex digits, hence the toUpper. json::uuidText builds the same form
// separately, so a change to one does not reach the other.
QString uuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

// Hashes the kind and all three payload fields whatever the kind is. Errors that compare equal
// must hash alike, so a field that equality ignores must not be mixed in.
size_t qHash(const AudioCaptureError& e, size_t seed)
{
    return qHashMulti(seed, int(e.kind()), e.message(), e.status(), e.url());
}

QString AudioCaptureError::describe() const
{
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // added without its text. The return after the switch yields a null string for a value that
    // matches no case.
    switch (m_kind) {
    case Kind::microphonePermissionDenied:
        return QStringLiteral("microphonePermissionDenied");
    case Kind::systemAudioPermissionDenied:
        return QStringLiteral("systemAudioPermissionDenied");
    case Kind::engineStartFailed:
        return withPayload(QLatin1String("engineStartFailed"),
                           {labelled(QLatin1String("message"), debugQuoted(m_message))});
    case Kind::processTapCreateFailed:
        return withPayload(QLatin1String("processTapCreateFailed"),
                           {labelled(QLatin1String("status"), QString::number(m_status))});
    case Kind::aggregateDeviceCreateFailed:
        return withPayload(QLatin1String("aggregateDeviceCreateFailed"),
                           {labelled(QLatin1String("status"), QString::number(m_status))});
    case Kind::alreadyRecording:
        return QStringLiteral("alreadyRecording");
    case Kind::notRecording:
        return QStringLiteral("notRecording");
    case Kind::fileWriteFailed:
        return withPayload(QLatin1String("fileWriteFailed"),
                           {labelled(QLatin1String("message"), debugQuoted(m_message))});
    case Kind::outputDirectoryUnavailable:
        return withPayload(QLatin1String("outputDirectoryUnavailable"), {urlText(m_url)});
    }
    return {};
}

QString RepositoryError::describe() const
{
    switch (m_kind) {
    case Kind::notFound:
        return withPayload(QLatin1String("notFound"), {uuidText(m_id)});
    case Kind::ioFailed:
        return withPayload(QLatin1String("ioFailed"),
                           {labelled(QLatin1String("message"), debugQuoted(m_message))});
    case Kind::storeUnavailable:
        return QStringLiteral("storeUnavailable");
    case Kind::fileDeletionFailed:
        // The order of the elements is part of the text: the bare URL comes first, then the
        // labelled message.
        return withPayload(
            QLatin1String("fileDeletionFailed"),
            {urlText(m_url), labelled(QLatin1String("message"), debugQuoted(m_message))});
    }
    return {};
}

QString SummaryError::describe() const
{
    switch (m_kind) {
    case Kind::notAvailable:
        // The reason is spelled with its full type path, as in notAvailable(reason:
        // Contracts.SummaryAvailability.UnavailableReason.modelNotReady).
        return withPayload(QLatin1String("notAvailable"),
                           {labelled(QLatin1String("reason"), qualifiedName(m_reason))});
    case Kind::generationFailed:
        return withPayload(QLatin1String("generationFailed"),
                           {labelled(QLatin1String("message"), debugQuoted(m_message))});
    case Kind::contextWindowExceeded:
        return QStringLiteral("contextWindowExceeded");
    case Kind::cancelled:
        return QStringLiteral("cancelled");
    case Kind::decodingFailed:
        return withPayload(QLatin1String("decodingFailed"),
                           {labelled(QLatin1String("message"), debugQuoted(m_message))});
    }
    return {};
}

// One text member serves three kinds: it is labelled "identifier" for an unsupported locale and
// "message" for the two failures. The URL is read for fileNotReadable alone.
QString TranscriptionError::describe() const
{
    switch (m_kind) {
    case Kind::unsupportedLocale:
        return withPayload(QLatin1String("unsupportedLocale"),
                           {labelled(QLatin1String("identifier"), debugQuoted(m_text))});
    case Kind::assetInstallationFailed:
        return withPayload(QLatin1String("assetInstallationFailed"),
                           {labelled(QLatin1String("message"), debugQuoted(m_text))});
    case Kind::analyzerFailed:
        return withPayload(QLatin1String("analyzerFailed"),
                           {labelled(QLatin1String("message"), debugQuoted(m_text))});
    case Kind::fileNotReadable:
        return withPayload(QLatin1String("fileNotReadable"), {urlText(m_url)});
    case Kind::cancelled:
        return QStringLiteral("cancelled");
    }
    return {};
}

// Gives the bare case name; a value outside the enumeration gives an empty string, which would
// leave qualifiedName ending in its dot.
QString caseName(SummaryAvailability::UnavailableReason reason)
{
    using R = SummaryAvailability::UnavailableReason;
    switch (reason) {
    case R::deviceNotEligible:
        return QStringLiteral("deviceNotEligible");
    case R::appleIntelligenceNotEnabled:
        return QStringLiteral("appleIntelligenceNotEnabled");
    case R::modelNotReady:
        return QStringLiteral("modelNotReady");
    case R::unsupportedOS:
        return QStringLiteral("unsupportedOS");
    }
    return {};
}

QString qualifiedName(SummaryAvailability::UnavailableReason reason)
{
    return QStringLiteral("Contracts.SummaryAvailability.UnavailableReason.") + caseName(reason);
}

} // namespace ql
