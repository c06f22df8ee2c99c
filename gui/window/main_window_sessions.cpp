/*
 * Moves whole sessions between the window and files or the clipboard. The save commands go through
 * _save_current, each with its own writer. Opening a file and picking a sidebar item both end in
 * load_session, which replaces current_session first and then sets the controls, chips and views
 * to match. An Error thrown while reading, writing or deleting a file ends in a message box.
 */
#include "gui/window/main_window.h"

#include "core/store/file_names.h"
#include "core/transcript/markdown_export.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <algorithm>

namespace {

const QString CURRENT_MARK = QStringLiteral("● ");

} // namespace

// Save JSON and Save HTML differ only in the suffix, the filter and the writer.
void MainWindow::_save_current(const QString &suffix, const QString &filter,
                               const std::function<void(Session &, const QString &)> &write)
{
    // The snapshot serves the emptiness check and the proposed name, so no lock is held while the
    // dialog is open.
    Session snapshot = current_session->snapshot();
    if (snapshot.messages.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Tavrin"),
                                 QStringLiteral("There is no session data to save."));
        return;
    }
    const QString proposed = SessionManager::safe_name(snapshot.title) + suffix;
    const QString path = ask_save_path(this, QStringLiteral("Save Tavrin Session"), proposed, filter);
    if (path.isEmpty()) return;
    try {
        // The live session is written, not the snapshot, so messages added while the dialog was
        // open are included. The lock ends with the try block, before an error box opens.
        auto locked = current_session->lock();
        write(*locked, path);
    } catch (const Error &e) {
        QMessageBox::critical(this, QStringLiteral("Tavrin"),
                              QStringLiteral("Could not save session:\n%1").arg(e.message()));
        return;
    }
    status_label->setText(QStringLiteral("Saved %1").arg(QFileInfo(path).fileName()));
}

void MainWindow::save_json()
{
    _save_current(
        QStringLiteral(".json"), QStringLiteral("Tavrin JSON (*.json)"),
        [this](Session &session, const QString &path) { session_manager.save_json(session, path); });
}

void MainWindow::save_html()
{
    _save_current(
        QStringLiteral(".html"), QStringLiteral("HTML (*.html)"),
        [this](Session &session, const QString &path) { session_manager.save_html(session, path); });
}

void MainWindow::save_markdown()
{
    // The :: picks the free function; the plain name would find this method.
    _save_current(QStringLiteral(".md"), QStringLiteral("Markdown (*.md)"),
                  [](Session &session, const QString &path) { ::save_markdown(session, path); });
}

void MainWindow::copy_markdown()
{
    const Session snapshot = current_session->snapshot();
    if (snapshot.messages.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Tavrin"),
                                 QStringLiteral("There is no session data to copy."));
        return;
    }
    QGuiApplication::clipboard()->setText(render_markdown(snapshot));
    status_label->setText(QStringLiteral("Session copied as Markdown"));
}

void MainWindow::open_session()
{
    const QString path =
        ask_open_path(this, QStringLiteral("Open Tavrin Session"), QString(),
                      QStringLiteral("Tavrin Sessions (*.json *.html);;JSON (*.json);;HTML (*.html)"));
    if (path.isEmpty()) return;
    try {
        // Case does not matter: Talk.HTML is imported as HTML, and a name with another ending is
        // read as JSON. The file is read before load_session starts, so a read failure leaves the
        // current session in place.
        load_session(path.endsWith(QStringLiteral(".html"), Qt::CaseInsensitive)
                         ? session_manager.import_html(path)
                         : session_manager.load_json(path));
    } catch (const Error &e) {
        QMessageBox::critical(this, QStringLiteral("Tavrin"),
                              QStringLiteral("Could not open session:\n%1").arg(e.message()));
    }
}

void MainWindow::load_session(const Session &session)
{
    // A run is stopped before the session is exchanged. A participant editor opened for the former
    // session then finds that its pointer is no longer current and drops its settings.
    if (worker_running()) stop_conversation();
    current_session = make_shared_session(session);

    topic_edit->setPlainText(session.topic);
    mode_combo->setCurrentText(session.conversation_mode);
    // Clamped while still 64 bits wide, so the cast to int cannot overflow; a stored 0 becomes 1.
    max_turns->setValue(int(std::clamp<qint64>(session.max_turns, 1, max_turns->maximum())));
    unlimited_box->setChecked(session.unlimited);
    judge_combo->set_judge(session.judge);
    judge_check_box->setChecked(session.judge_check);
    rounds_combo->set_rounds(session.rounds);

    if (!session.selected_models.isEmpty()) {
        // Chips a, b, c and a session with c, a give the row c, a, b, with b unchecked below. A
        // session without models keeps the row's order but unchecks every chip.
        sort_by_previous_order(_model_boxes, session.selected_models);
        model_row->sync_layout();
        _chain_tab_order();
    }
    for (DraggableModelChip *chip : std::as_const(_model_boxes))
        chip->checkbox->setChecked(session.selected_models.contains(chip->model_name()));
    _show_participants();

    render_session();
    agreement_chart->show_session(session);
    QString title;
    {
        auto locked = current_session->lock();
        session_manager.autosave(*locked);
        title = locked->title;
    }
    refresh_sessions();
    status_label->setText(QStringLiteral("Loaded %1").arg(title));
}

void MainWindow::load_sidebar_session(QListWidgetItem *item)
{
    try {
        load_session(session_manager.load_json(item->data(Qt::UserRole).toString()));
    } catch (const Error &e) {
        QMessageBox::critical(this, QStringLiteral("Tavrin"), e.message());
    }
}

void MainWindow::delete_session()
{
    QListWidgetItem *item = session_list->currentItem();
    if (!item) return;
    // Path and name are copied out first: the question runs an event loop, in which the list could
    // be rebuilt and the item deleted.
    const QString path = item->data(Qt::UserRole).toString();
    QString name = item->text();
    if (name.startsWith(CURRENT_MARK)) name.remove(0, CURRENT_MARK.size());
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Delete Session"),
        QStringLiteral("Delete %1?\n\nThis removes the stored Tavrin session file.").arg(name),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    try {
        remove_file(path);
    } catch (const Error &e) {
        QMessageBox::critical(this, QStringLiteral("Tavrin"), e.message());
        return;
    }
    refresh_sessions();
}
