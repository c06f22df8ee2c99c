#pragma once

#include "core/session/models.h"

#include <QList>
#include <QPair>
#include <QString>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

// What the sidebar shows of one session file.
struct SessionSummary
{
    QString path; // as file_name_to_text gives it, so a name that is not UTF-8 still loads
    QString id;
    QString title;
    QString modified;

    bool operator==(const SessionSummary &) const = default;
};

// What tells one state of a file from another without reading it: device, inode, size,
// modification and change times.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
    timespec changed = {};

    static FileIdentity of(const struct stat &status);
    bool operator==(const FileIdentity &other) const;
};

// A session file of the last listing and the identity of the state that was read.
struct ListedFile
{
    QString path;
    FileIdentity identity;
};

// One candidate session file of the autosave folder and its status.
struct SessionFolderEntry
{
    QString path;
    struct stat status;
};

// Every entry directly in the folder whose name ends in ".json" and that is a regular file
// (through a symbolic link too) of at most MAX_SESSION_FILE_SIZE, in the order of the folder
// listing; whatever bytes a name holds. A folder that cannot be listed gives nothing.
std::vector<SessionFolderEntry> session_folder_entries(const QString &directory);

// Every session file of the folder read in full, newest "modified" first (stable); unreadable
// files are skipped. Reads on every core for a larger folder.
QList<QPair<QString, Session>> read_session_folder(const QString &directory);

// The folder's listing kept up to date between calls: the same entries in the same order as
// read_session_folder, but a refresh reads the folder once, looks at each file's status and
// parses only the files whose identity (device, inode, size, modification and change times)
// differs from the last refresh. Not thread-safe: one thread at a time.
class SessionIndex
{
public:
    explicit SessionIndex(QString directory);

    QList<SessionSummary> refresh();

    // The session files of the last refresh (those it lists), in no particular order.
    std::vector<ListedFile> listed_files() const;

    // How many files the last refresh read (for tests and benchmarks).
    qsizetype files_read() const { return _files_read; }
    // How many files it remembers: those of the last refresh, no more.
    qsizetype entry_count() const { return qsizetype(_entries.size()); }

private:
    struct Entry
    {
        FileIdentity identity;
        SessionSummary summary;
        // A file without a usable id or modified time is given fresh ones at each listing.
        bool stored_id = true;
        bool stored_modified = true;
        // false for a file that cannot be read as a session: skipped until it changes.
        bool readable = false;
        quint64 seen = 0; // the last refresh that found the file
    };

    QString _directory;
    std::unordered_map<std::string, Entry> _entries; // by file name
    quint64 _refreshes = 0;
    qsizetype _files_read = 0;
};
