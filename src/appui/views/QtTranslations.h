#pragma once

#include <QLocale>

class QCoreApplication;
class QTranslator;

namespace ql::views {

// The language of the interface: every text of the program is Japanese.
QLocale interfaceLocale();

// Installs Qt's own translations ("qtbase_" + the locale's name, from Qt's translations
// folder) on the application, so that standard dialogs (file dialogs, standard buttons) speak
// the interface's language. The translator is owned by `app`. Returns it, or nullptr when Qt's
// catalogue for that language is not installed (the dialogs then stay in English). GUI thread.
QTranslator* installQtTranslations(QCoreApplication* app,
                                   const QLocale& locale = interfaceLocale());

} // namespace ql::views
