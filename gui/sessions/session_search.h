#pragma once

#include "gui/sessions/session_sidebar.h"

#include <QLabel>
#include <QLineEdit>
#include <QWidget>

// The search field above the session list and what it tells: the number of matches, and the
// index's progress while it is being built. Typing narrows the sidebar at once; Escape in the
// field clears it.
class SessionSearch : public QWidget
{
    Q_OBJECT

public:
    explicit SessionSearch(SessionSidebar *sidebar, QWidget *parent = nullptr);

    // Puts the keyboard in the field with its text selected (Ctrl+F).
    void focus_field();

    // "No matches", "1 match", "3,400 matches".
    static QString matches_text(int matches);
    // "Indexing 3,400 of 10,000 sessions…".
    static QString indexing_text(qsizetype done, qsizetype total);
    // Whether an update of this many files shows its progress: a turn's re-indexing does not.
    static bool shows_progress(qsizetype total) { return total >= 50; }

    QLineEdit *field = nullptr;
    QLabel *matches_label = nullptr;
    QLabel *progress_label = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _set(QLabel *label, const QString &text);

    SessionSidebar *_sidebar;
};
