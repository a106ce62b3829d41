#pragma once

#include "QuorumError.h"
#include "TranscriptGap.h"

#include <QList>
#include <QUrl>

namespace ql {

class TranscriptionError final : public QuorumError
{
public:
    enum class Kind
    {
        unsupportedLocale,
        assetInstallationFailed,
        analyzerFailed,
        fileNotReadable,
        cancelled
    };

    static TranscriptionError unsupportedLocale(QString identifier)
    {
        return {Kind::unsupportedLocale, std::move(identifier)};
    }
    static TranscriptionError assetInstallationFailed(QString message)
    {
        return {Kind::assetInstallationFailed, std::move(message)};
    }
    static TranscriptionError analyzerFailed(QString message)
    {
        return {Kind::analyzerFailed, std::move(message)};
    }
    static TranscriptionError fileNotReadable(QUrl file)
    {
        return {Kind::fileNotReadable, {}, std::move(file)};
    }
    static TranscriptionError cancelled() { return {Kind::cancelled}; }

    Kind kind() const { return m_kind; }
    // The identifier for unsupportedLocale, the message for the two failures.
    const QString& text() const { return m_text; }
    const QUrl& url() const { return m_url; }
    // The stretches left untranscribed when a transcription failed part-way (analyzerFailed):
    // the segments delivered before the failure are valid, these are what is missing.
    const QList<TranscriptGap>& gaps() const { return m_gaps; }
    TranscriptionError withGaps(QList<TranscriptGap> gaps) const
    {
        TranscriptionError copy = *this;
        copy.m_gaps = std::move(gaps);
        return copy;
    }
    // How the speech engine failed (analyzerFailed): none when the failure was not the engine's.
    EngineFault engineFault() const { return m_fault; }
    TranscriptionError withEngineFault(EngineFault fault) const
    {
        TranscriptionError copy = *this;
        copy.m_fault = fault;
        return copy;
    }

    QString describe() const override;

    friend bool operator==(const TranscriptionError& a, const TranscriptionError& b)
    {
        return a.m_kind == b.m_kind && a.m_text == b.m_text && a.m_url == b.m_url &&
               a.m_gaps == b.m_gaps && a.m_fault == b.m_fault;
    }

private:
    TranscriptionError(Kind kind, QString text = {}, QUrl url = {})
        : m_kind(kind), m_text(std::move(text)), m_url(std::move(url))
    {}

    Kind m_kind;
    QString m_text;
    QUrl m_url;
    QList<TranscriptGap> m_gaps;
    EngineFault m_fault = EngineFault::none;
};

} // namespace ql
