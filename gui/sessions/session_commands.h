#pragma once

#include "core/session/shared_session.h"

#include <QObject>
#include <QString>
#include <functional>

class QLabel;
class QListWidgetItem;
class QWidget;
class SessionManager;
class SessionSidebar;

// The commands that move whole sessions in and out of the window: Save JSON, Save HTML, Save
// Markdown, Copy as Markdown, Open, a sidebar entry's load and Delete. Reads and writes the files;
// the window puts a session that was read into its controls (`load`).
class SessionCommands : public QObject
{
    Q_OBJECT

public:
    struct Widgets
    {
        QWidget *window;
        QLabel *status_label;
        SessionSidebar *session_list;
    };
    SessionCommands(SessionManager &store, Widgets widgets, std::function<SessionPtr()> current_session,
                    QObject *parent = nullptr);

    // The file dialogs: (parent, caption, proposed name or folder, filter) -> chosen path, empty
    // when cancelled.
    using PathDialog = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;
    PathDialog ask_save_path;
    PathDialog ask_open_path;
    // Puts a session that was read into the window; a failure it throws is shown as the read's.
    std::function<void(const Session &)> load;
    // The sidebar after a session file went away.
    std::function<void()> refresh_sessions;

    void save_json();
    void save_html();
    void save_markdown();
    void copy_markdown();
    void open_session();
    void load_sidebar_session(QListWidgetItem *item);
    void delete_session();

private:
    // Save JSON, Save HTML and Save Markdown differ only in the suffix, the filter and the writer.
    void _save_current(const QString &suffix, const QString &filter,
                       const std::function<void(Session &, const QString &)> &write);

    SessionManager &_store;
    Widgets _widgets;
    std::function<SessionPtr()> _current_session;
};
