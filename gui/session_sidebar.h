#pragma once

#include "core/session_index.h"

#include <QHash>
#include <QListWidget>
#include <memory>
#include <thread>

// The session sidebar: one entry per session file of the autosave folder, newest first. The
// folder is listed on a thread of its own, so the window never waits for the disk; entries are
// updated in place, so a refresh keeps the user's selected entry and scroll position. Each
// entry holds its file's path, as text, under Qt::UserRole.
class SessionSidebar : public QListWidget
{
    Q_OBJECT

public:
    explicit SessionSidebar(const QString &directory, QWidget *parent = nullptr);
    ~SessionSidebar() override;

    // Lists the folder again; the entry of the session with current_id shows the current mark.
    // Returns at once. A refresh asked for while one runs starts when it ends.
    void refresh(const QString &current_id);
    // A listing runs or waits to run.
    bool refreshing() const { return _running; }

signals:
    // The entries show the result of the latest listing.
    void refreshed();

private:
    void _start_listing();
    void _listing_done(const QList<SessionSummary> &summaries);
    void _show(const QList<SessionSummary> &summaries);

    // Used only by the listing thread while one runs; the thread is joined before the next.
    std::shared_ptr<SessionIndex> _index;
    std::thread _listing;
    bool _running = false;
    bool _again = false;
    QString _current_id;
    QHash<QString, QListWidgetItem *> _items; // by path
};
