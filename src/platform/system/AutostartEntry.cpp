/*
 * Turns start at login on and off by writing or removing one desktop file, whose path
 * forThisProgram() builds from the user's config folder and the application id. The file itself is
 * the only state: isEnabled() reads it anew and setEnabled() replaces or deletes it, so a change
 * made by the desktop's settings shows at the next call.
 */
#include "AutostartEntry.h"

#include "AppIdentity.h"
#include "LogCategories.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace ql {
namespace {

// Desktop entry Exec quoting: an argument with reserved characters goes in double quotes, with
// '"', '`', '$' and '\' escaped by a backslash.
QString quotedArgument(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // A plain path such as /usr/bin/ql goes out bare; /opt/my app/ql has a space and becomes
    // "/opt/my app/ql".
    if (std::none_of(argument.begin(), argument.end(),
                     [](QChar c) { return reserved.contains(c); })) {
        return argument;
    }
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        // Only these four need a backslash inside the quotes: /opt/a$b becomes "/opt/a\$b".
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

} // namespace

AutostartEntry AutostartEntry::forThisProgram(QString executable)
{
    if (executable.isEmpty()) {
        // Needs a QCoreApplication to exist already, since Qt works the path out from it.
        executable = QCoreApplication::applicationFilePath();
    }
    // The generic location has no application folder added to it, which puts the entry in the
    // autostart folder shared by all programs.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           QStringLiteral("/autostart");
    return AutostartEntry(folder + QLatin1Char('/') + QLatin1String(AppIdentity::kApplicationId) +
                              QStringLiteral(".desktop"),
                          executable);
}

QString AutostartEntry::execLine() const
{
    return quotedArgument(m_executable);
}

bool AutostartEntry::isEnabled() const
{
    QFile file(m_path);
    // A missing file means off, and so does one that cannot be read.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    while (!file.atEnd()) {
        // Trimming takes off the line end, without which neither comparison below could match.
        const QByteArray line = file.readLine().trimmed();
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") {
            return false;
        }
    }
    return true;
}

bool AutostartEntry::setEnabled(bool enabled) const
{
    if (!enabled) {
        // Switching off what is already off succeeds: only a file that exists and cannot be
        // removed is a failure.
        if (QFile::exists(m_path) && !QFile::remove(m_path)) {
            qCWarning(lcSystem).noquote() << "cannot remove the autostart entry" << m_path;
            return false;
        }
        qCInfo(lcSystem).noquote() << "start at login: off";
        return true;
    }
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath())) {
        qCWarning(lcSystem).noquote() << "cannot make the autostart folder for" << m_path;
        return false;
    }
    // QSaveFile writes to a temporary file and renames it on commit(), so a failed write leaves an
    // earlier entry as it was.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        qCWarning(lcSystem).noquote()
            << "cannot write the autostart entry" << m_path << ":" << file.errorString();
        return false;
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=quorumLedger\n"
                                         "Comment=Records meetings with transcripts and minutes\n"
                                         "Exec=%1\n"
                                         "Icon=%2\n"
                                         "Terminal=false\n"
                                         "NoDisplay=true\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execLine(), QLatin1String(AppIdentity::kApplicationId));
    // The result is not checked here because QSaveFile remembers a write error and commit() then
    // returns false.
    file.write(entry.toUtf8());
    if (!file.commit()) {
        qCWarning(lcSystem).noquote()
            << "cannot write the autostart entry" << m_path << ":" << file.errorString();
        return false;
    }
    qCInfo(lcSystem).noquote() << "start at login: on," << m_path;
    return true;
}

} // namespace ql
