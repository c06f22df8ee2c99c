/*
 * Lists session files on a worker thread and merges the result into the existing entries. The
 * worker queues its summaries back to the sidebar's thread, which alone touches the widgets and
 * the two state flags, so these need no lock. At most one listing runs; requests made meanwhile
 * collapse into one further run.
 */
#include "gui/session_sidebar.h"

#include <QScrollBar>
#include <QSet>

namespace {

const QString CURRENT_MARK = QStringLiteral("● ");

QString entry_text(const SessionSummary &summary, const QString &current_id)
{
    return summary.id == current_id ? CURRENT_MARK + summary.title : summary.title;
}

} // namespace

SessionSidebar::SessionSidebar(const QString &directory, QWidget *parent)
    : QListWidget(parent), _index(std::make_shared<SessionIndex>(directory))
{
}

SessionSidebar::~SessionSidebar()
{
    if (_listing.joinable()) _listing.join();
}

void SessionSidebar::refresh(const QString &current_id)
{
    _current_id = current_id;
    if (_running) {
        // Three calls during one listing set this same flag, so they cause one more listing, which
        // uses the latest current id.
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
        // The sidebar joins this thread before it goes, so it is still there to be called.
        QMetaObject::invokeMethod(
            this, [this, summaries = std::move(summaries)] { _listing_done(summaries); },
            Qt::QueuedConnection);
    });
}

void SessionSidebar::_listing_done(const QList<SessionSummary> &summaries)
{
    // The worker's last step was to queue this call, so the join is brief. It must come before
    // _start_listing: assigning to a joinable std::thread ends the program.
    _listing.join();
    _show(summaries);
    if (_again) {
        _start_listing();
    } else {
        _running = false;
    }
    emit refreshed();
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
        // Deleting an item also takes it out of the list widget; the hash entry must go too, or it
        // would dangle.
        delete it.value();
        it = _items.erase(it);
    }

    // Entries already in their row stay; a moved one is taken out and put back in its new row.
    bool moved_current = false;
    // Rows before this one are already final, so a misplaced entry lies further down and taking it
    // out does not shift the target row. From A, B, C to C, A, B, only C moves: A and B then match
    // their rows.
    for (int row = 0; row < summaries.size(); ++row) {
        const SessionSummary &summary = summaries.at(row);
        QListWidgetItem *entry = _items.value(summary.path);
        if (!entry) {
            entry = new QListWidgetItem;
            entry->setData(Qt::UserRole, summary.path);
            _items.insert(summary.path, entry);
            insertItem(row, entry);
        } else if (item(row) != entry) {
            moved_current = moved_current || entry == current;
            insertItem(row, takeItem(this->row(entry)));
        }
        const QString text = entry_text(summary, _current_id);
        if (entry->text() != text) entry->setText(text);
        if (entry->toolTip() != summary.modified) entry->setToolTip(summary.modified);
    }

    // Taking out the current entry moves the selection elsewhere, so it is restored once the order
    // is final.
    if (moved_current) setCurrentItem(current);
    verticalScrollBar()->setValue(scrolled);
}
