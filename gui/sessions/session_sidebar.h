#pragma once

#include "core/store/session_index.h"
#include "workers/search_worker.h"

#include <QHash>
#include <QListWidget>
#include <QSet>
#include <memory>
#include <optional>
#include <thread>

// The session sidebar: one entry per session file of the autosave folder, newest first. The
// folder is listed on a thread of its own, so the window never waits for the disk; entries are
// updated in place, so a refresh keeps the user's selected entry and scroll position. Each
// entry holds its file's path, as text, under Qt::UserRole.
//
// A search narrows the entries to the sessions that hold every word typed. Its index is kept in
// line with each listing, and searched, by a SearchWorker.
class SessionSidebar : public QListWidget
{
    Q_OBJECT

public:
    // An empty index_path puts the search index in the user's cache folder.
    explicit SessionSidebar(const QString &directory, QWidget *parent = nullptr,
                            const QString &index_path = QString());
    ~SessionSidebar() override;

    // Lists the folder again; the entry of the session with current_id shows the current mark.
    // Returns at once. A refresh asked for while one runs starts when it ends.
    void refresh(const QString &current_id);
    // A listing runs or waits to run.
    bool refreshing() const { return _running; }

    // Shows only the sessions whose title, topic or message texts hold every word typed, once
    // the index has answered (returns at once). Blank text shows every session again, with the
    // selected entry kept and scrolled into view.
    void search(const QString &typed);
    // The search the entries show or will show; empty while every session is shown.
    const QString &search_text() const { return _typed; }
    // A search waits for its answer.
    bool searching() const { return _awaiting_answer; }

signals:
    // The entries show the result of the latest listing.
    void refreshed();
    // The entries show the answer of the latest search: matches entries, or -1 when every
    // session is shown again.
    void search_shown(int matches);
    // The search index is being brought up to date: files done, files to do.
    void indexing(qsizetype done, qsizetype total);
    // The search index holds the latest listing.
    void indexed();
    // No search index can be had; the reason.
    void search_failed(const QString &reason);

private:
    void _start_listing();
    void _listing_done(const QList<SessionSummary> &summaries, std::vector<ListedFile> files);
    // The entries of the listing that the search lets through, in the listing's order.
    QList<SessionSummary> _shown() const;
    // Updates the entries in place to the given ones.
    void _show(const QList<SessionSummary> &summaries);
    // Makes the entries anew: far faster than taking out thousands one by one.
    void _rebuild(const QList<SessionSummary> &summaries);
    void _put_rows(const QList<SessionSummary> &summaries);
    void _send_search();
    void _found(const QString &typed, const QStringList &paths);
    void _index_progress(qsizetype done, qsizetype total);
    void _index_done();

    // Used only by the listing thread while one runs; the thread is joined before the next.
    std::shared_ptr<SessionIndex> _index;
    std::thread _listing;
    bool _running = false;
    bool _again = false;
    QString _current_id;
    QHash<QString, QListWidgetItem *> _items; // by path, the entries shown

    QList<SessionSummary> _summaries;      // the latest listing
    QString _typed;                        // the search; empty for none
    std::optional<QSet<QString>> _matches; // its answer's paths, once there is one
    bool _awaiting_answer = false;         // for the latest text sent
    // The path of the entry the user selected, kept while a search leaves it out.
    QString _selected_path;
    bool _putting_rows = false;
    // Its threads end, and stop calling back, before the rest goes.
    std::unique_ptr<SearchWorker> _search;
};
