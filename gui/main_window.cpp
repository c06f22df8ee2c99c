#include "gui/main_window.h"

MainWindow::MainWindow(std::shared_ptr<OllamaClient> client_)
    : client(client_ ? std::move(client_) : std::make_shared<OllamaClient>()), current_session(make_shared_session())
{
    setWindowTitle(QStringLiteral("Tavrin"));
    resize(1280, 820);
}

MainWindow::~MainWindow() = default;
void MainWindow::closeEvent(QCloseEvent *event) { QMainWindow::closeEvent(event); }
