#include "core/session_manager.h"
#include "gui/main_window.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <memory>

int main(int argc, char *argv[])
{
    keep_freed_heap_for_listings();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrin"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tavrin"));
    // Closing the window hides it in the tray; only Exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    const QString icon = resource_path(QStringLiteral("app_icon.png"));
    if (QFileInfo::exists(icon)) QApplication::setWindowIcon(QIcon(icon));
    std::unique_ptr<MainWindow> window;
    try {
        window = std::make_unique<MainWindow>();
    } catch (const Error &e) {
        // The data folder could not be made (no permission, a file in its place): say so
        // instead of ending without a word.
        QMessageBox::critical(nullptr, QStringLiteral("Tavrin"), e.message());
        return 1;
    }
    window->show();
    return app.exec();
}
