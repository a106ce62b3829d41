/*
 * Hands desktop requests to other programs: a folder goes to the desktop's URL handler, a file to
 * show goes over D-Bus with its folder as the fallback, and the sound settings start as a detached
 * process. No state is kept between calls. What outlives a call to revealFile() is the watcher of
 * the D-Bus reply, which deletes itself once the reply or an error is in.
 */
#include "WorkspaceActions.h"

#include "LogCategories.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace ql::WorkspaceActions {

namespace {
constexpr int kShowItemsTimeoutMs = 2000;

QUrl parentFolderOf(const QUrl& file)
{
    // Works on the path's text alone, so the file need not exist: /a/b/c.wav gives /a/b/.
    const QFileInfo info(file.toLocalFile());
    return QUrl::fromLocalFile(info.absolutePath() + QLatin1Char('/'));
}
} // namespace

bool openFolder(const QUrl& folder)
{
    return QDesktopServices::openUrl(folder);
}

void revealFile(const QUrl& file)
{
    revealFile(file, QDBusConnection::sessionBus());
}

void revealFile(const QUrl& file, QDBusConnection bus)
{
    const QUrl parent = parentFolderOf(file);
    if (!bus.isConnected()) {
        openFolder(parent);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes URIs, not paths, hence the full encoding: a space in the file name travels
    // as %20.
    call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
    // The watcher has no parent, so the handler below has to delete it on success and on error
    // alike. A timeout also arrives there, as an error reply.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs));
    // The folder is captured by value because this function has returned by the time the handler
    // runs.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [parent](QDBusPendingCallWatcher* w) {
                         const QDBusPendingReply<> reply = *w;
                         if (reply.isError()) {
                             qCInfo(lcSystem).noquote()
                                 << "FileManager1.ShowItems failed:" << reply.error().message()
                                 << "- opening the folder instead";
                             openFolder(parent);
                         }
                         w->deleteLater();
                     });
}

QStringList soundSettingsCommand()
{
    const QList<QStringList> candidates{
        {QStringLiteral("gnome-control-center"), QStringLiteral("sound")},
        {QStringLiteral("systemsettings"), QStringLiteral("kcm_pulseaudio")},
        {QStringLiteral("pavucontrol")},
    };
    for (const QStringList& candidate : candidates) {
        const QString program = QStandardPaths::findExecutable(candidate.first());
        if (!program.isEmpty()) {
            QStringList command = candidate;
            // Only the program name is replaced by the path found; the arguments stay, so
            // {"gnome-control-center", "sound"} may become {"/usr/bin/gnome-control-center",
            // "sound"}.
            command.first() = program;
            return command;
        }
    }
    return {};
}

bool openSoundSettings()
{
    const QStringList command = soundSettingsCommand();
    if (command.isEmpty()) {
        qCInfo(lcSystem) << "no sound settings program found";
        return false;
    }
    const bool started = QProcess::startDetached(command.first(), command.mid(1));
    if (!started) {
        qCInfo(lcSystem).noquote() << "could not start" << command.join(QLatin1Char(' '));
    }
    return started;
}

} // namespace ql::WorkspaceActions
