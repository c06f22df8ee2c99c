#include "gui/sessions/session_sidebar.h"

#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>

namespace {

const QString CURRENT_MARK = QStringLiteral("● ");

// Fewer entries than this taken out of the list or put in are moved one by one, which keeps the
// scroll position; more, and the list is made anew.
constexpr int REBUILD_FROM = 200;

QString entry_text(const SessionSummary &summary, const QString &current_id)
{
    return summary.id == current_id ? CURRENT_MARK + summary.title : summary.title;
}

// An entry that answers for its file's path and its tool tip itself: setting them as item data
// costs each entry a change notice, which made a list of thousands slow to fill.
class Entry : public QListWidgetItem
{
public:
    Entry(const SessionSummary &summary, const QString &current_id)
        : QListWidgetItem(entry_text(summary, current_id)), _path(summary.path), _modified(summary.modified)
    {
    }

    QVariant data(int role) const override
    {
        if (role == Qt::UserRole) return _path;
        if (role == Qt::ToolTipRole) return _modified;
        return QListWidgetItem::data(role);
    }
    // The tool tip changes nothing the view draws.
    void set_modified(const QString &modified) { _modified = modified; }

private:
    QString _path;
    QString _modified;
};

} // namespace

SessionSidebar::SessionSidebar(const QString &directory, QWidget *parent, const QString &index_path)
    : QListWidget(parent), _index(std::make_shared<SessionIndex>(directory))
{
    // Every entry is one line: a list of thousands then lays out at once.
    setUniformItemSizes(true);
    connect(this, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        if (!_putting_rows && item) _selected_path = item->data(Qt::UserRole).toString();
    });

    // The worker's threads call back through the event loop; a call that arrives after the
    // sidebar has gone is dropped with it.
    SearchWorker::Events events;
    events.progress = [this](qsizetype done, qsizetype total) {
        QMetaObject::invokeMethod(
            this, [this, done, total] { _index_progress(done, total); }, Qt::QueuedConnection);
    };
    events.updated = [this] {
        QMetaObject::invokeMethod(
            this, [this] { _index_done(); }, Qt::QueuedConnection);
    };
    events.failed = [this](const QString &reason) {
        QMetaObject::invokeMethod(
            this, [this, reason] { emit search_failed(reason); }, Qt::QueuedConnection);
    };
    events.found = [this](const QString &typed, const QStringList &paths) {
        QMetaObject::invokeMethod(
            this, [this, typed, paths] { _found(typed, paths); }, Qt::QueuedConnection);
    };
    _search = std::make_unique<SearchWorker>(index_path, directory, std::move(events));
}

SessionSidebar::~SessionSidebar()
{
    if (_listing.joinable()) _listing.join();
    _search.reset();
}

void SessionSidebar::refresh(const QString &current_id)
{
    _current_id = current_id;
    if (_running) {
        _again = true;
        return;
    }
    _start_listing();
}

void SessionSidebar::_start_listing()
{
    _running = true;
    _again = false;
    _listing = std::thread([this, index = _index] {
        QList<SessionSummary> summaries = index->refresh();
        std::vector<ListedFile> files = index->listed_files();
        // The sidebar joins this thread before it goes, so it is still there to be called.
        QMetaObject::invokeMethod(
            this,
            [this, summaries = std::move(summaries), files = std::move(files)]() mutable {
                _listing_done(summaries, std::move(files));
            },
            Qt::QueuedConnection);
    });
}

void SessionSidebar::_listing_done(const QList<SessionSummary> &summaries, std::vector<ListedFile> files)
{
    _listing.join();
    _summaries = summaries;
    _put_rows(_shown());
    _search->update(std::move(files));
    if (_again) {
        _start_listing();
    } else {
        _running = false;
    }
    emit refreshed();
}

QList<SessionSummary> SessionSidebar::_shown() const
{
    if (_typed.isEmpty()) return _summaries;
    QList<SessionSummary> shown;
    if (!_matches) return shown;
    for (const SessionSummary &summary : _summaries)
        if (_matches->contains(summary.path)) shown.append(summary);
    return shown;
}

void SessionSidebar::search(const QString &typed)
{
    const QString text = typed.trimmed().isEmpty() ? QString() : typed;
    if (text == _typed) return;
    _typed = text;
    if (_typed.isEmpty()) {
        _awaiting_answer = false;
        _matches.reset();
        _put_rows(_summaries);
        if (currentItem()) scrollToItem(currentItem(), QAbstractItemView::PositionAtCenter);
        emit search_shown(-1);
        return;
    }
    _send_search();
}

void SessionSidebar::_send_search()
{
    _awaiting_answer = true;
    _search->search(_typed);
}

void SessionSidebar::_found(const QString &typed, const QStringList &paths)
{
    // An answer to an older text, or to a search cleared since: a newer one comes.
    if (typed != _typed) return;
    _awaiting_answer = false;
    QSet<QString> matches(paths.cbegin(), paths.cend());
    if (_matches == matches) {
        emit search_shown(count());
        return;
    }
    _matches = std::move(matches);
    _put_rows(_shown());
    emit search_shown(count());
}

void SessionSidebar::_index_progress(qsizetype done, qsizetype total)
{
    emit indexing(done, total);
    // What is indexed so far already answers; a search shows more as the index grows.
    if (!_typed.isEmpty() && done > 0 && !searching()) _send_search();
}

void SessionSidebar::_index_done()
{
    emit indexed();
    if (!_typed.isEmpty()) _send_search();
}

void SessionSidebar::_put_rows(const QList<SessionSummary> &summaries)
{
    QSet<QString> wanted;
    wanted.reserve(summaries.size());
    for (const SessionSummary &summary : summaries)
        wanted.insert(summary.path);
    qsizetype leaving = 0;
    for (auto it = _items.cbegin(); it != _items.cend(); ++it)
        leaving += !wanted.contains(it.key());
    qsizetype entering = 0;
    for (const SessionSummary &summary : summaries)
        entering += !_items.contains(summary.path);

    _putting_rows = true;
    if (leaving + entering >= REBUILD_FROM)
        _rebuild(summaries);
    else
        _show(summaries);
    _putting_rows = false;

    // The user's selection stays while the search shows it, and comes back when it is cleared;
    // while the search leaves it out, nothing is selected (Delete then has no hidden target).
    QListWidgetItem *selected = _items.value(_selected_path);
    if (selected) {
        if (currentItem() != selected) setCurrentItem(selected);
    } else if (!_selected_path.isEmpty() && currentItem()) {
        _putting_rows = true;
        setCurrentItem(nullptr);
        clearSelection();
        _putting_rows = false;
    }
}

void SessionSidebar::_rebuild(const QList<SessionSummary> &summaries)
{
    clear();
    _items.clear();
    _items.reserve(summaries.size());
    {
        // Each entry put in would cost the view a notice and a layout: it hears of them all at
        // once, by the reset below.
        const QSignalBlocker quiet(model());
        for (const SessionSummary &summary : summaries) {
            auto *entry = new Entry(summary, _current_id);
            _items.insert(summary.path, entry);
            addItem(entry);
        }
    }
    reset();
}

void SessionSidebar::_show(const QList<SessionSummary> &summaries)
{
    QListWidgetItem *const current = currentItem();
    const int scrolled = verticalScrollBar()->value();

    QSet<QString> listed;
    listed.reserve(summaries.size());
    for (const SessionSummary &summary : summaries)
        listed.insert(summary.path);
    for (auto it = _items.begin(); it != _items.end();) {
        if (listed.contains(it.key())) {
            ++it;
            continue;
        }
        delete it.value();
        it = _items.erase(it);
    }

    // Entries already in their row stay; a moved one is taken out and put back in its new row.
    bool moved_current = false;
    for (int row = 0; row < summaries.size(); ++row) {
        const SessionSummary &summary = summaries.at(row);
        QListWidgetItem *entry = _items.value(summary.path);
        if (!entry) {
            entry = new Entry(summary, _current_id);
            _items.insert(summary.path, entry);
            insertItem(row, entry);
        } else if (item(row) != entry) {
            moved_current = moved_current || entry == current;
            insertItem(row, takeItem(this->row(entry)));
        }
        const QString text = entry_text(summary, _current_id);
        if (entry->text() != text) entry->setText(text);
        static_cast<Entry *>(entry)->set_modified(summary.modified);
    }

    if (moved_current) setCurrentItem(current);
    verticalScrollBar()->setValue(scrolled);
}
