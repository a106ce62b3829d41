#pragma once

#include <QDBusConnection>
#include <QStringList>
#include <QUrl>

namespace ql::WorkspaceActions {

// Opens a folder in the desktop's file manager (QDesktopServices). GUI thread.
// Returns whether the desktop accepted the request.
bool openFolder(const QUrl& folder);

// Shows a file selected in the file manager through org.freedesktop.FileManager1.ShowItems on
// the session bus; when no file manager answers (no bus, no service, an error reply or no reply
// within two seconds), opens the file's parent folder instead. Returns at once; the fallback
// runs later on the calling thread's event loop. GUI thread.
void revealFile(const QUrl& file);
// The same over the given bus (tests use a private bus).
void revealFile(const QUrl& file, QDBusConnection bus);

// The first of "gnome-control-center sound", "systemsettings kcm_pulseaudio" and "pavucontrol"
// whose program is found on PATH, as program path followed by its arguments; empty when none is.
QStringList soundSettingsCommand();

// Starts the desktop's sound settings (soundSettingsCommand()) detached from this process.
// Returns false, doing nothing, when none is installed or it could not be started.
bool openSoundSettings();

} // namespace ql::WorkspaceActions
