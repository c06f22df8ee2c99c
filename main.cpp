#include "core/store/session_manager.h"
#include "gui/window/main_window.h"
#include "gui/window/single_instance.h"
#include "utils/paths.h"
#include "utils/quit_signals.h"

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
    // The desktop entry's name: a Wayland desktop matches the window to its entry and icon by it.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.tavrin.Tavrin"));

    // Two programs on one data folder overwrite each other's sessions and settings: a second
    // start only brings the running window to the front.
    SingleInstance instance;
    if (instance.ask_running_instance()) return 0;
    // Two starts at the same moment: the one that did not get the socket hands over to the other.
    if (!instance.listen() && instance.ask_running_instance()) return 0;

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
    QObject::connect(&instance, &SingleInstance::activation_requested, window.get(),
                     &MainWindow::restore_window);
    // A logout or `kill` ends the program as Exit does: a running turn stops, the settings stay.
    QuitSignals quit_signals;
    QObject::connect(&quit_signals, &QuitSignals::quit_requested, window.get(),
                     &MainWindow::exit_application);
    window->show();
    return app.exec();
}
