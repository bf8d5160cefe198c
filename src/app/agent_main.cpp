// CorvaneAgent: the menu-bar app. Everything lives in AppShell; this builds
// the real world around it.
#include <QApplication>
#include <QDesktopServices>

#include "app/app_shell.hpp"
#include "app/prefs.hpp"
#include "core/agent_version.hpp"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Corvane");
    QCoreApplication::setOrganizationDomain("corvane.com");
    QCoreApplication::setApplicationName("CorvaneAgent");
    QCoreApplication::setApplicationVersion(corvane::AgentVersion::string);
    // The app lives in the tray: closing the first-sync window ends nothing.
    QApplication::setQuitOnLastWindowClosed(false);

    // From the autostart entry: the tray may still be on its way.
    if (QCoreApplication::arguments().contains(corvane::atLoginArgument)) corvane::waitForTray(30'000);

    corvane::Prefs prefs;
    corvane::AppShell shell(
        prefs, corvane::AgentModel::Seams::standard([](const QUrl& url) { QDesktopServices::openUrl(url); }),
        corvane::MenuView::Seams::standard());
    shell.launched();
    return app.exec();
}
