#pragma once

#include <QString>
#include <QUrl>

#include <memory>

// Desktop actions the views ask for. The default implementation talks to the desktop (file
// manager over D-Bus, QDesktopServices, the sound settings program, the clipboard); tests hand
// the views a recording stand-in. GUI thread only.
namespace ql::views {

class Workspace
{
public:
    virtual ~Workspace() = default;
    // Opens a folder in the file manager.
    virtual void openFolder(const QString& path) = 0;
    // Shows an existing file selected in the file manager.
    virtual void revealFile(const QString& path) = 0;
    // Starts the desktop's sound settings; nothing when there are none.
    virtual void openSoundSettings() = 0;
    // Replaces the clipboard's contents with plain text.
    virtual void copyText(const QString& text) = 0;

    // The desktop implementation.
    static std::shared_ptr<Workspace> desktop();
};

// Opens the nearest existing folder of `folder` (nothing when none exists).
void openNearestExistingFolder(Workspace& workspace, const QString& folder);
// Reveals the file when it exists, otherwise opens the nearest existing folder above it.
void revealFileOrFolder(Workspace& workspace, const QString& file);

} // namespace ql::views
