/*
 * Names the interface's locale and installs Qt's own message catalogue for a locale on the
 * application, logging and returning nullptr when that catalogue cannot be loaded.
 */
#include "QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QTranslator>

Q_LOGGING_CATEGORY(lcTranslations, "org.quorumledger.QuorumLedger.ui", QtInfoMsg)

namespace ql::views {

QLocale interfaceLocale()
{
    return QLocale(QLocale::Japanese, QLocale::Japan);
}

QTranslator* installQtTranslations(QCoreApplication* app, const QLocale& locale)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(app);
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
        qCInfo(lcTranslations,
               "no Qt translations for %s under %s: standard dialogs stay in English",
               qUtf8Printable(locale.name()), qUtf8Printable(folder));
        // Deleted here because `app`, its parent, would otherwise keep the useless translator for
        // as long as it lives.
        delete translator;
        return nullptr;
    }
    app->installTranslator(translator);
    return translator;
}

} // namespace ql::views
