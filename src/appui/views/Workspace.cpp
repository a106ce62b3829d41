#include "Workspace.h"

#include "ListRules.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>

#ifdef QL_HAVE_PLATFORM_SYSTEM
#include "platform/system/WorkspaceActions.h"

#endif

namespace ql::views {
namespace {

class DesktopWorkspace final : public Workspace
{
public:
    void openFolder(const QString& path) override
    {
#ifdef QL_HAVE_PLATFORM_SYSTEM
        WorkspaceActions::openFolder(QUrl::fromLocalFile(path));
#else
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
#endif
    }

    void revealFile(const QString& path) override
    {
#ifdef QL_HAVE_PLATFORM_SYSTEM
        WorkspaceActions::revealFile(QUrl::fromLocalFile(path));
#else
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).dir().path()));
#endif
    }

    void openSoundSettings() override
    {
#ifdef QL_HAVE_PLATFORM_SYSTEM
        WorkspaceActions::openSoundSettings();
#endif
    }

    void copyText(const QString& text) override
    {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text);
    }
};

} // namespace

std::shared_ptr<Workspace> Workspace::desktop()
{
    static const auto instance = std::make_shared<DesktopWorkspace>();
    return instance;
}

void openNearestExistingFolder(Workspace& workspace, const QString& folder)
{
    if (const auto target = nearestExistingFolder(folder)) {
        workspace.openFolder(*target);
    }
}

void revealFileOrFolder(Workspace& workspace, const QString& file)
{
    if (QFileInfo::exists(file)) {
        workspace.revealFile(file);
        return;
    }
    openNearestExistingFolder(workspace, QFileInfo(file).dir().path());
}

} // namespace ql::views
