#pragma once

#include <QByteArray>
#include <QString>
#include <simdjson.h>
#include <sys/stat.h>

// The largest file the program reads as a session: far above any real conversation, and small
// enough that a stray huge file cannot take the program's memory.
constexpr qint64 MAX_SESSION_FILE_SIZE = qint64(256) << 20;

// Reads whole files into one buffer that is reused from file to file and keeps, after the
// bytes, the room that simdjson reads past the end: no allocation and no copy per file, and
// four system calls (QFile needs six).
class FileBuffer
{
public:
    // Regular files of at most MAX_SESSION_FILE_SIZE only: a FIFO or a device could block the
    // read or never end. The path is text as file_name_to_text gives it. Throws StoreError with
    // the reason.
    void read(const QString &path);

    simdjson::dom::element parse(simdjson::dom::parser &parser) const;

    // The status of the file last read, taken from the open file before reading it.
    const struct stat &status() const { return _status; }

private:
    QByteArray _bytes;
    qsizetype _size = 0;
    struct stat _status = {};
};
