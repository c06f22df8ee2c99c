#pragma once

#include "core/store/session_index.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <utility>

// A text in the one form that the index and the query share: Unicode's compatibility form
// (full-width "ＧＰＴ" is "gpt", a decomposed "é" the composed one) with ICU's full case folding
// ("Straße" is "strasse", every sigma "σ").
QString search_fold(const QString &text);

// A folded word without the accents written over its letters ("café" is "cafe", "naïve"
// "naive"); marks that are letters of their script (Thai vowels) stay.
QString without_accents(const QString &word);

// The words of a text as search sees them: the folded text cut at ICU's word boundaries (with the
// dictionaries that scripts written without spaces need) and at everything that is not a letter,
// a digit or a combining mark. An ideograph, a kana or a symbol (an emoji) is a word of its own.
QStringList search_words(const QString &text);

// The index queries that find what the user typed: every word required, each one quoted so that
// nothing typed is read as query syntax, the last one matched as a prefix. The loose query
// matches the words without their accents; the exact one, set only when a word typed has
// accents, finds the sessions that hold them as typed, which come first. Empty when nothing typed
// can be searched for.
struct SearchQuery
{
    QString loose;
    QString exact;
};
SearchQuery search_query(const QString &typed);

// The distinct words of a session's title, topic and message texts, and those of them that have
// accents without them, separated by spaces, in UTF-8: what the index holds of it.
QByteArray session_word_list(const Session &session);

// A full-text index of the session files of one folder, in an SQLite file of its own. It is
// derived data only: a missing index file, one of another version or folder, or one that cannot
// be read is replaced by a new one, which the next update fills from the session files.
//
// One writer (update) and any number of readers (search), each with an instance of its own and
// on a thread of its own: a reader sees the last batch the writer committed, and never waits for
// the writer.
class SearchIndex
{
public:
    enum class Mode {
        Write, // opens, checks and replaces the file as needed; updates and searches
        Read,  // opens the file as it finds it, again when the writer has replaced it; searches
    };

    // Write mode creates the file's folder and throws StoreError when no index can be had there.
    // Read mode never fails: a search finds nothing until the writer has made the index.
    // While another process writes, opening and every later write wait for it, asking go_on
    // every few milliseconds whether to go on: false ends the wait at once, and what waited
    // throws StoreError (an update returns instead, see update).
    SearchIndex(QString index_path, QString directory, Mode mode = Mode::Write,
                std::function<bool()> go_on = {});
    ~SearchIndex();
    SearchIndex(const SearchIndex &) = delete;
    SearchIndex &operator=(const SearchIndex &) = delete;

    // (files done, files to do) after each committed batch and once before the first; false
    // stops the update after that batch (the rest is left for the next update).
    using Progress = std::function<bool(qsizetype done, qsizetype total)>;

    // Brings the index in line with a listing: files it has not indexed, or whose identity
    // differs from the one it indexed, are read and indexed again; files that are not listed
    // are dropped. Returns the number of files read. A file found damaged is replaced by a new
    // index, filled from all the listed files. Throws StoreError when the index cannot be
    // written (a full disk); the batch is then undone and the next update reads its files again.
    // Another process may index the same files into the same file. While another process
    // writes, the update waits for it, asking progress (with the figures so far) every few
    // milliseconds whether to go on: false ends the update at once. Write mode only.
    qsizetype update(const std::vector<ListedFile> &files, const Progress &progress = {});

    // The paths of the indexed sessions whose title, topic or message texts hold every word
    // typed (the last one as a prefix), those that hold the words with the accents typed first,
    // each group newest "modified" first. Nothing for text without words,
    // and nothing while there is no index to read.
    QStringList search(const QString &typed);

    // A search of a reader that found the file damaged: the writer should make it anew. Reset
    // by reading it.
    bool found_damage() { return std::exchange(_found_damage, false); }
    // Replaces the index by a new, empty one, which the next update fills. Write mode only; a
    // search of the writer that finds the file damaged does this itself.
    void make_new();

    // Sessions indexed. Write mode only.
    qsizetype size() const;
    // Whether opening found no usable index and made a new one (for tests).
    bool made_new() const { return _made_new; }

private:
    struct Database;
    struct Row;
    struct Entry;

    void _open();
    void _make_new();
    void _close();
    void _load_rows();
    void _read_entries();
    qsizetype _update(const std::vector<ListedFile> &files, const Progress &progress);
    static int _busy(void *self, int count);

    QString _path;
    QString _directory;
    Mode _mode;
    bool _made_new = false;
    bool _found_damage = false;
    quint64 _updates = 0;                // updates run, to mark the rows each listing holds
    std::function<bool()> _go_on;        // asked while another process writes
    std::function<bool()> _keep_waiting; // asked as well during an update
    bool _gave_up = false;               // the wait was ended by _keep_waiting
    std::unique_ptr<Database> _db;
    std::unique_ptr<std::unordered_map<QString, Row>> _rows; // by path; Write mode
};
