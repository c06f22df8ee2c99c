/*
 * Carries out the session commands by joining dialogs, the store and the window through callbacks.
 * The three saves share one path: check a snapshot, ask for a file name, then write the live
 * session under its lock. Both ways of opening read a session first and hand it to `load`. The
 * path and window callbacks are public members that must be set before the commands that call them
 * run, since calling an empty std::function throws. Errors of type Error end in a message box.
 */
#include "gui/sessions/session_commands.h"

#include "core/errors.h"
#include "core/store/file_names.h"
#include "core/store/session_manager.h"
#include "core/transcript/markdown_export.h"
#include "gui/sessions/session_sidebar.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>

namespace {

// This must match the mark the sidebar puts before the current entry's title, because
// delete_session strips it by comparing text.
const QString CURRENT_MARK = QStringLiteral("● ");

} // namespace

SessionCommands::SessionCommands(SessionManager &store, Widgets widgets,
                                 std::function<SessionPtr()> current_session, QObject *parent)
    : QObject(parent), _store(store), _widgets(widgets), _current_session(std::move(current_session))
{
}

void SessionCommands::_save_current(const QString &suffix, const QString &filter,
                                    const std::function<void(Session &, const QString &)> &write)
{
    const SessionPtr current = _current_session();
    // The snapshot serves the emptiness check and the proposed name, so no lock is held here while
    // the file dialog is open.
    const Session snapshot = current->snapshot();
    if (snapshot.messages.isEmpty()) {
        QMessageBox::information(_widgets.window, QStringLiteral("Tavrin"),
                                 QStringLiteral("There is no session data to save."));
        return;
    }
    const QString proposed = SessionManager::safe_name(snapshot.title) + suffix;
    const QString path =
        ask_save_path(_widgets.window, QStringLiteral("Save Tavrin Session"), proposed, filter);
    if (path.isEmpty()) return;
    try {
        // The writer gets the live session, so messages that arrived while the dialog was open are
        // saved too. The lock object lives only inside the try block, so it is released before an
        // error box opens and waits for the user.
        auto locked = current->lock();
        write(*locked, path);
    } catch (const Error &e) {
        QMessageBox::critical(_widgets.window, QStringLiteral("Tavrin"),
                              QStringLiteral("Could not save session:\n%1").arg(e.message()));
        return;
    }
    _widgets.status_label->setText(QStringLiteral("Saved %1").arg(QFileInfo(path).fileName()));
}

void SessionCommands::save_json()
{
    _save_current(QStringLiteral(".json"), QStringLiteral("Tavrin JSON (*.json)"),
                  [this](Session &session, const QString &path) { _store.save_json(session, path); });
}

void SessionCommands::save_html()
{
    _save_current(QStringLiteral(".html"), QStringLiteral("HTML (*.html)"),
                  [this](Session &session, const QString &path) { _store.save_html(session, path); });
}

void SessionCommands::save_markdown()
{
    // The leading :: picks the free function; without it the name would find this member, which
    // takes no arguments.
    _save_current(QStringLiteral(".md"), QStringLiteral("Markdown (*.md)"),
                  [](Session &session, const QString &path) { ::save_markdown(session, path); });
}

void SessionCommands::copy_markdown()
{
    const Session snapshot = _current_session()->snapshot();
    if (snapshot.messages.isEmpty()) {
        QMessageBox::information(_widgets.window, QStringLiteral("Tavrin"),
                                 QStringLiteral("There is no session data to copy."));
        return;
    }
    // Rendering works on the snapshot, so unlike the file saves it needs no lock on the live
    // session.
    QGuiApplication::clipboard()->setText(render_markdown(snapshot));
    _widgets.status_label->setText(QStringLiteral("Session copied as Markdown"));
}

void SessionCommands::open_session()
{
    const QString path =
        ask_open_path(_widgets.window, QStringLiteral("Open Tavrin Session"), QString(),
                      QStringLiteral("Tavrin Sessions (*.json *.html);;JSON (*.json);;HTML (*.html)"));
    if (path.isEmpty()) return;
    try {
        // The suffix alone chooses the reader: "Notes.HTML" is imported as HTML, and a name with
        // any other ending is read as JSON. As `load` runs inside the try, its errors are reported
        // like a failed read.
        load(path.endsWith(QStringLiteral(".html"), Qt::CaseInsensitive) ? _store.import_html(path)
                                                                         : _store.load_json(path));
    } catch (const Error &e) {
        QMessageBox::critical(_widgets.window, QStringLiteral("Tavrin"),
                              QStringLiteral("Could not open session:\n%1").arg(e.message()));
    }
}

void SessionCommands::load_sidebar_session(QListWidgetItem *item)
{
    try {
        // The entry carries its file's path as data; its visible text is only a title and cannot
        // locate the file.
        load(_store.load_json(item->data(Qt::UserRole).toString()));
    } catch (const Error &e) {
        QMessageBox::critical(_widgets.window, QStringLiteral("Tavrin"), e.message());
    }
}

void SessionCommands::delete_session()
{
    QListWidgetItem *item = _widgets.session_list->currentItem();
    if (!item) return;
    const QString path = item->data(Qt::UserRole).toString();
    QString name = item->text();
    // The question should show the bare title, so "● Trip" becomes "Trip". The file is found by
    // path, so this affects the wording only.
    if (name.startsWith(CURRENT_MARK)) name.remove(0, CURRENT_MARK.size());
    const auto answer = QMessageBox::question(
        _widgets.window, QStringLiteral("Delete Session"),
        QStringLiteral("Delete %1?\n\nThis removes the stored Tavrin session file.").arg(name),
        QMessageBox::Yes | QMessageBox::No);
    // Anything but an explicit Yes, including closing the box, keeps the file.
    if (answer != QMessageBox::Yes) return;
    try {
        remove_file(path);
    } catch (const Error &e) {
        QMessageBox::critical(_widgets.window, QStringLiteral("Tavrin"), e.message());
        return;
    }
    // Reached only after the file was removed; a refusal or an error returns earlier and leaves
    // the sidebar as it is.
    refresh_sessions();
}
