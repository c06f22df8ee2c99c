#include "gui/main_window.h"
#include "utils/paths.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrin"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tavrin"));
    // Closing the window hides it in the tray; only Exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    const QString icon = resource_path(QStringLiteral("app_icon.png"));
    if (QFileInfo::exists(icon)) QApplication::setWindowIcon(QIcon(icon));
    MainWindow window;
    window.show();
    return app.exec();
}
