/*
 * Converts between thrown errors and text. what() offers describe() to callers that know only
 * std::exception, while describeError() starts from a caught exception_ptr and works back to the
 * richest text its type can give. debugQuoted() stands apart and only escapes text.
 */
#include "QuorumError.h"

#include <QByteArray>

namespace ql {

const char* QuorumError::what() const noexcept
{
    // One buffer per thread keeps the returned pointer alive after the call and out of reach of
    // what() calls on other threads.
    thread_local QByteArray buffer;
    try {
        buffer = describe().toUtf8();
    } catch (...) {
        // An exception leaving a noexcept function would end the program, so a describe() that
        // throws is replaced by a fixed word.
        buffer = QByteArrayLiteral("error");
    }
    return buffer.constData();
}

QString debugQuoted(const QString& text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        switch (c) {
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'"':
            out += QLatin1String("\\\"");
            break;
        case u'\'':
            out += QLatin1String("\\'");
            break;
        case u'\0':
            out += QLatin1String("\\0");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += QLatin1String("\\u{") +
                       QString::number(int(c), 16).toUpper().rightJustified(2, QLatin1Char('0')) +
                       QLatin1Char('}');
            } else {
                out += ch;
            }
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString describeError(const std::exception_ptr& error)
{
    if (!error) {
        return QStringLiteral("unknown error");
    }
    try {
        // Rethrowing recovers the concrete type. QuorumError has to be caught before its base
        // std::exception, or its describe() would never be reached here.
        std::rethrow_exception(error);
    } catch (const QuorumError& e) {
        return e.describe();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace ql
