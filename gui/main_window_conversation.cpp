#include "gui/main_window.h"

// Conversation control and the live view land in a later change.
void MainWindow::new_session(bool) {}
void MainWindow::start_conversation() {}
void MainWindow::pause_resume() {}
void MainWindow::stop_conversation() {}
void MainWindow::render_session() {}
void MainWindow::clear_view() {}
void MainWindow::copy_chat() {}
bool MainWindow::worker_running() const { return worker && worker->isRunning(); }
