#include "gui/main_window.h"

// The session commands land in a later change.
void MainWindow::save_json() {}
void MainWindow::save_html() {}
void MainWindow::open_session() {}
void MainWindow::load_session(const Session &) {}
void MainWindow::load_sidebar_session(QListWidgetItem *) {}
void MainWindow::delete_session() {}
