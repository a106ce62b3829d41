/*
 * Carries a failure of the recording store as a kind plus the details that belong to it. The named
 * factories are the way to build one, and what() reaches its text through describe().
 */
#pragma once

#include "QuorumError.h"

#include <QUrl>
#include <QUuid>

namespace ql {

class RepositoryError final : public QuorumError
{
public:
    enum class Kind
    {
        notFound,
        ioFailed,
        storeUnavailable,
        fileDeletionFailed
    };

    // The message stays empty; the id alone tells which recording was meant.
    static RepositoryError notFound(QUuid id) { return {Kind::notFound, {}, id}; }
    static RepositoryError ioFailed(QString message)
    {
        return {Kind::ioFailed, std::move(message)};
    }
    static RepositoryError storeUnavailable() { return {Kind::storeUnavailable}; }
    static RepositoryError fileDeletionFailed(QUrl file, QString message)
    {
        // The null id only fills the place before the URL in the constructor's argument order.
        return {Kind::fileDeletionFailed, std::move(message), {}, std::move(file)};
    }

    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }
    const QUuid& id() const { return m_id; }
    const QUrl& url() const { return m_url; }

    QString describe() const override;

    friend bool operator==(const RepositoryError& a, const RepositoryError& b)
    {
        // Fields a kind does not use keep their defaults, so two storeUnavailable() errors compare
        // equal.
        return a.m_kind == b.m_kind && a.m_message == b.m_message && a.m_id == b.m_id &&
               a.m_url == b.m_url;
    }

private:
    // Private, so that a kind cannot be paired with details its factory does not set.
    RepositoryError(Kind kind, QString message = {}, QUuid id = {}, QUrl url = {})
        : m_kind(kind), m_message(std::move(message)), m_id(id), m_url(std::move(url))
    {}

    Kind m_kind;
    QString m_message;
    QUuid m_id;
    QUrl m_url;
};

} // namespace ql
