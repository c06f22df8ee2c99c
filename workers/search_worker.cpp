/*
 * Runs two loops, one that writes the search index and one that reads it, joined by a State with a
 * single slot for each kind of waiting work. Callers fill a slot under the mutex and wake the
 * threads; each loop empties its slots under the same mutex and calls the events without holding
 * it. The indexing loop publishes the index path once it has opened the index, and the searching
 * loop reports damage back through make_new.
 */
#include "workers/search_worker.h"

#include "core/errors.h"
#include "utils/paths.h"

#include <condition_variable>
#include <mutex>
#include <optional>

// The two const members are read by both threads without locking; every other field is touched
// only with the mutex held.
struct SearchWorker::State
{
    State(QString directory_, Events events_) : directory(std::move(directory_)), events(std::move(events_))
    {
    }

    const QString directory;
    const Events events;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::optional<std::vector<ListedFile>> files; // the listing waiting to be indexed
    bool make_new = false;                        // a reader found the index damaged
    std::optional<QString> typed;                 // the search waiting to run
    QString index_path;                           // set by the indexing thread once found

    // Work waits, or the worker ends.
    bool indexing_wanted() const { return stopping || files || make_new; }
    bool search_wanted() const { return stopping || typed; }
};

SearchWorker::SearchWorker(QString index_path, QString directory, Events events)
    : _state(std::make_shared<State>(std::move(directory), std::move(events)))
{
    _indexing = std::thread(
        [state = _state, index_path = std::move(index_path)] { _run_indexing(*state, index_path); });
    _searching = std::thread([state = _state] { _run_searching(*state); });
}

// The flag is set under the mutex, so a loop that has just tested its condition and is about to
// sleep can't miss the wake-up. Both joins are required: destroying a joinable std::thread
// terminates the program.
SearchWorker::~SearchWorker()
{
    {
        std::lock_guard lock(_state->mutex);
        _state->stopping = true;
    }
    _state->wake.notify_all();
    _indexing.join();
    _searching.join();
}

void SearchWorker::update(std::vector<ListedFile> files)
{
    {
        std::lock_guard lock(_state->mutex);
        _state->files = std::move(files);
    }
    // Both loops sleep on the same condition variable, so waking just one could pick the loop that
    // has nothing to do.
    _state->wake.notify_all();
}

void SearchWorker::search(const QString &typed)
{
    {
        std::lock_guard lock(_state->mutex);
        _state->typed = typed;
    }
    _state->wake.notify_all();
}

void SearchWorker::_run_indexing(State &state, QString index_path)
{
    std::unique_ptr<SearchIndex> index;
    // Kept across passes: one woken by make_new alone brings no listing and refills the index from
    // this one.
    std::vector<ListedFile> files; // the latest listing taken
    for (;;) {
        bool make_new = false;
        {
            std::unique_lock lock(state.mutex);
            state.wake.wait(lock, [&] { return state.indexing_wanted(); });
            if (state.stopping) return;
            // Emptying the slot makes the wait condition false again; otherwise the loop would
            // repeat the same listing forever.
            if (state.files) files = std::move(*std::exchange(state.files, std::nullopt));
            make_new = std::exchange(state.make_new, false);
        }
        try {
            if (!index) {
                if (index_path.isEmpty()) index_path = cache_dir() + QStringLiteral("/search.sqlite");
                // Another process's lock is waited for only while the window stays open.
                index = std::make_unique<SearchIndex>(index_path, state.directory, SearchIndex::Mode::Write,
                                                      [&state] {
                                                          std::lock_guard lock(state.mutex);
                                                          return !state.stopping;
                                                      });
                // Published only after the index was opened for writing, so the searching loop
                // never opens it earlier.
                std::lock_guard lock(state.mutex);
                state.index_path = index_path;
            } else if (make_new) {
                index->make_new();
            }
            bool stopped = false;
            index->update(files, [&](qsizetype done, qsizetype total) {
                // Called before the lock is taken, because the mutex isn't recursive and a
                // listener may call update() or search() from here.
                if (state.events.progress) state.events.progress(done, total);
                std::lock_guard lock(state.mutex);
                // A newer listing or the end: the rest of this one waits or is not needed.
                stopped = state.stopping || state.files || state.make_new;
                return !stopped;
            });
            // An update cut short isn't announced; whatever stopped it also satisfies the wait
            // above, so the next pass begins at once.
            if (!stopped && state.events.updated) state.events.updated();
        } catch (const Error &e) {
            {
                // An error raised while the worker is ending is dropped instead of reported.
                std::lock_guard lock(state.mutex);
                if (state.stopping) return;
            }
            if (state.events.failed) state.events.failed(e.message());
        }
    }
}

void SearchWorker::_run_searching(State &state)
{
    std::unique_ptr<SearchIndex> reader;
    for (;;) {
        QString typed;
        QString index_path;
        {
            std::unique_lock lock(state.mutex);
            state.wake.wait(lock, [&] { return state.search_wanted(); });
            if (state.stopping) return;
            // Past the stopping check, the wait condition guarantees that a search is present.
            typed = *std::exchange(state.typed, std::nullopt);
            index_path = state.index_path;
        }
        if (!reader && !index_path.isEmpty())
            reader = std::make_unique<SearchIndex>(index_path, state.directory, SearchIndex::Mode::Read);
        // Until the index has been opened, a search finds nothing but is still answered, with an
        // empty list.
        const QStringList paths = reader ? reader->search(typed) : QStringList();
        if (reader && reader->found_damage()) {
            {
                std::lock_guard lock(state.mutex);
                state.make_new = true;
            }
            state.wake.notify_all();
        }
        if (state.events.found) state.events.found(typed, paths);
    }
}
