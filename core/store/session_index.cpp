#include "core/store/session_index.h"

#include "core/store/file_buffer.h"
#include "core/store/file_names.h"
#include "core/text.h"

#include <QThread>
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Below this many files per thread, starting a thread costs more than it saves.
constexpr qsizetype MIN_FILES_PER_THREAD = 8;

// Runs work(reader, i) for every i below count, on every core when there are enough items;
// each thread has a Reader of its own, which keeps its memory from item to item.
template <typename Reader, typename Work> void on_every_core(qsizetype count, Work work)
{
    std::atomic<qsizetype> next = 0;
    const auto run = [&] {
        Reader reader;
        for (qsizetype i = next++; i < count; i = next++)
            work(reader, i);
    };
    const qsizetype helpers =
        std::min<qsizetype>(QThread::idealThreadCount(), count / MIN_FILES_PER_THREAD) - 1;
    std::vector<std::thread> threads;
    try {
        while (qsizetype(threads.size()) < helpers)
            threads.emplace_back(run);
    } catch (const std::system_error &) {
        // No more threads to be had: the ones running and this one share the work.
    }
    run();
    for (std::thread &thread : threads)
        thread.join();
}

// A thread that needs nothing of its own.
struct NoState
{
};

// One reading thread's parser and buffer.
struct SessionReader
{
    simdjson::dom::parser parser;
    FileBuffer buffer;

    // The session and the file's parsed document; no value when the file cannot be read or is
    // not a session file.
    std::optional<Session> read(const QString &path)
    {
        try {
            buffer.read(path);
            return Session::from_dict(buffer.parse(parser));
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

    // The same checks, but the messages are not kept; document is the file's parsed value.
    std::optional<Session> read_header(const QString &path, simdjson::dom::element *document)
    {
        try {
            buffer.read(path);
            *document = buffer.parse(parser);
            return Session::header_from_dict(*document);
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }
};

// Whether the session object of the file holds the text member key as exactly this text: the
// reader makes up an id or a time for a file that has none (or an unusable one).
bool stored_text(simdjson::dom::element root, std::string_view key, const QString &text)
{
    simdjson::dom::element session = root;
    if (auto wrapped = root.at_key("session"); !wrapped.error()) session = wrapped.value_unsafe();
    auto value = session.at_key(key);
    if (value.error() || !value.value_unsafe().is_string()) return false;
    const QByteArray utf8 = text.toUtf8();
    return value.value_unsafe().get_string().value_unsafe() ==
           std::string_view(utf8.constData(), size_t(utf8.size()));
}

template <typename T> void sort_newest_first(QList<T> &list, const auto &modified)
{
    std::stable_sort(list.begin(), list.end(), [&](const T &a, const T &b) {
        return compare_code_points(modified(a), modified(b)) > 0;
    });
}

} // namespace

namespace {

struct FolderFile
{
    std::string name;
    struct stat status;
};

// The candidate session files directly in the folder, by name, in the order of the listing.
// Asking for every file's status is most of a refresh's time: both cores share it.
std::vector<FolderFile> folder_files(const QString &directory)
{
    std::vector<FolderFile> files;
    DIR *listing = ::opendir(text_to_file_name(directory).constData());
    if (!listing) return files;
    const int folder_fd = ::dirfd(listing);
    while (const dirent *entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name.ends_with(".json")) files.push_back({std::string(name), {}});
    }
    std::vector<char> wanted(files.size(), 0);
    on_every_core<NoState>(qsizetype(files.size()), [&](NoState &, qsizetype i) {
        FolderFile &file = files[size_t(i)];
        // The status of what a symbolic link points to, as a read would see it.
        wanted[size_t(i)] = ::fstatat(folder_fd, file.name.c_str(), &file.status, 0) == 0 &&
                            S_ISREG(file.status.st_mode) && file.status.st_size <= MAX_SESSION_FILE_SIZE;
    });
    ::closedir(listing);
    size_t kept = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!wanted[i]) continue;
        if (kept != i) files[kept] = std::move(files[i]);
        ++kept;
    }
    files.resize(kept);
    return files;
}

QString path_in(const QString &directory, const std::string &name)
{
    return directory + QLatin1Char('/') +
           file_name_to_text(QByteArrayView(name.data(), qsizetype(name.size())));
}

} // namespace

std::vector<SessionFolderEntry> session_folder_entries(const QString &directory)
{
    std::vector<SessionFolderEntry> entries;
    for (const FolderFile &file : folder_files(directory))
        entries.push_back({path_in(directory, file.name), file.status});
    return entries;
}

QList<QPair<QString, Session>> read_session_folder(const QString &directory)
{
    const std::vector<SessionFolderEntry> entries = session_folder_entries(directory);
    std::vector<std::optional<Session>> sessions(entries.size());
    on_every_core<SessionReader>(qsizetype(entries.size()), [&](SessionReader &reader, qsizetype i) {
        sessions[size_t(i)] = reader.read(entries[size_t(i)].path);
    });
    QList<QPair<QString, Session>> found;
    found.reserve(qsizetype(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        if (sessions[i]) found.append({entries[i].path, std::move(*sessions[i])});
    sort_newest_first(
        found, [](const QPair<QString, Session> &pair) -> const QString & { return pair.second.modified; });
    return found;
}

FileIdentity FileIdentity::of(const struct stat &status)
{
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool FileIdentity::operator==(const FileIdentity &other) const
{
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

SessionIndex::SessionIndex(QString directory) : _directory(std::move(directory)) {}

QList<SessionSummary> SessionIndex::refresh()
{
    const std::vector<FolderFile> files = folder_files(_directory);
    const quint64 refresh = ++_refreshes;

    // The entries in the order of the listing; the new and the changed ones with the status seen.
    std::vector<Entry *> listed;
    listed.reserve(files.size());
    std::vector<std::pair<Entry *, const struct stat *>> changed;
    for (const FolderFile &file : files) {
        auto [found, added] = _entries.try_emplace(file.name);
        Entry &entry = found->second;
        if (added) entry.summary.path = path_in(_directory, file.name);
        if (added || !(entry.identity == FileIdentity::of(file.status)))
            changed.emplace_back(&entry, &file.status);
        entry.seen = refresh;
        listed.push_back(&entry);
    }
    std::erase_if(_entries, [refresh](const auto &item) { return item.second.seen != refresh; });

    on_every_core<SessionReader>(qsizetype(changed.size()), [&](SessionReader &reader, qsizetype k) {
        Entry &entry = *changed[size_t(k)].first;
        simdjson::dom::element document;
        std::optional<Session> session = reader.read_header(entry.summary.path, &document);
        // The status of the file as it was opened; a change after that shows at the next refresh.
        // A file that could not be opened keeps the status the listing saw.
        entry.identity = FileIdentity::of(session ? reader.buffer.status() : *changed[size_t(k)].second);
        entry.readable = bool(session);
        if (!session) return;
        entry.stored_id = stored_text(document, "id", session->id);
        entry.stored_modified = stored_text(document, "modified", session->modified);
        entry.summary.id = std::move(session->id);
        entry.summary.title = std::move(session->title);
        entry.summary.modified = std::move(session->modified);
    });
    _files_read = qsizetype(changed.size());

    QList<SessionSummary> summaries;
    summaries.reserve(qsizetype(listed.size()));
    const QString now = utc_now();
    for (Entry *entry : listed) {
        if (!entry->readable) continue;
        if (!entry->stored_id) entry->summary.id = new_session_id();
        if (!entry->stored_modified) entry->summary.modified = now;
        summaries.append(entry->summary);
    }
    sort_newest_first(summaries,
                      [](const SessionSummary &summary) -> const QString & { return summary.modified; });
    return summaries;
}

std::vector<ListedFile> SessionIndex::listed_files() const
{
    std::vector<ListedFile> files;
    files.reserve(_entries.size());
    for (const auto &[name, entry] : _entries)
        if (entry.readable) files.push_back({entry.summary.path, entry.identity});
    return files;
}
