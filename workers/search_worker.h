#pragma once

#include "core/store/search_index.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// Keeps the search index in line with the sidebar's listing and answers searches, each on a
// thread of its own: the window hands over work and returns at once, and a search is answered
// while the index is being built (from what is indexed so far). Only the latest listing and the
// latest search are kept waiting; older ones are dropped.
class SearchWorker
{
public:
    struct Events
    {
        // On the indexing thread: (files done, files to do) of an update, after each batch.
        std::function<void(qsizetype done, qsizetype total)> progress;
        // On the indexing thread: an update has ended; searches now see the whole listing.
        std::function<void()> updated;
        // On the indexing thread: no index can be had or written; the reason.
        std::function<void(const QString &reason)> failed;
        // On the search thread: the paths, newest first, for the text of a search.
        std::function<void(const QString &typed, const QStringList &paths)> found;
    };

    // An empty index_path means "search.sqlite" in the user's cache folder, which the indexing
    // thread finds (and creates).
    SearchWorker(QString index_path, QString directory, Events events);
    // Ends both threads after the batch that runs; a wait for another process's lock on the index
    // ends at once.
    ~SearchWorker();
    SearchWorker(const SearchWorker &) = delete;
    SearchWorker &operator=(const SearchWorker &) = delete;

    void update(std::vector<ListedFile> files);
    void search(const QString &typed);

private:
    struct State;
    static void _run_indexing(State &state, QString index_path);
    static void _run_searching(State &state);

    std::shared_ptr<State> _state;
    std::thread _indexing;
    std::thread _searching;
};
