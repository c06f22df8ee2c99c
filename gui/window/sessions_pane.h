#pragma once

#include <QFrame>

class QPushButton;
class SessionSearch;
class SessionSidebar;

// The sessions pane beside the conversation: the search field, the list of stored sessions and
// New, Open and Delete under it. It owns these widgets; the window connects their signals.
class SessionsPane : public QFrame
{
    Q_OBJECT

public:
    // The sessions folder the list shows.
    explicit SessionsPane(const QString &directory, QWidget *parent = nullptr);

    SessionSidebar *const session_list;
    SessionSearch *const session_search;
    QPushButton *const new_btn;
    QPushButton *const open_btn;
    QPushButton *const delete_btn;
};
