#pragma once

#include <QByteArray>
#include <QString>
#include <sys/types.h>

// How the program puts files on disk: whole or not at all, and durably.

// Creates the folder with every missing parent; an existing folder is no error. Throws
// StoreError with the reason (a file in the way, no permission).
void make_folders(const QString &path);

// Writes bytes to path atomically and durably, creating missing parent folders. The bytes go
// to a file without a name in the target's folder (where the file system cannot make one, to a
// temporary "{name}.{random}.tmp" beside the target), are flushed to the disk, and the file then
// takes the target's name in one step; the folder is flushed after that. A replaced file keeps
// its permissions; through a symbolic link the file it points to is replaced. Throws StoreError
// with the reason; an old file stays intact.
void write_file_atomically(const QString &path, const QByteArray &bytes);

// Removes the temporaries "*.json.{random}.tmp" that a save cut short by a crash or a power cut
// left directly in the folder. Best effort: what cannot be removed stays.
void remove_stale_temporaries(const QString &folder);

// The write(2) that write_file_atomically calls. Tests put in one that takes fewer bytes per
// call; nullptr restores write(2).
using WriteCall = ssize_t (*)(int fd, const void *data, size_t size);
void set_write_call(WriteCall call);

// The fsync(2) that write_file_atomically calls, for the file's bytes before it takes the
// target's name and for the folder after. Tests put in one that notes or fails the calls;
// nullptr restores fsync(2).
using SyncCall = int (*)(int fd);
void set_sync_call(SyncCall call);
