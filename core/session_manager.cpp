#include "core/session_manager.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/text.h"
#include "utils/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Below this many files per thread, starting a thread costs more than it saves.
constexpr qsizetype MIN_FILES_PER_THREAD = 8;

// Closes a file descriptor when it goes out of scope.
class Descriptor
{
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// Reads whole files into one buffer that is reused from file to file and keeps, after the
// bytes, the room that simdjson reads past the end: no allocation and no copy per file, and
// four system calls (QFile needs six).
class FileBuffer
{
public:
    // Regular files only: a FIFO or a device could block the read or never end. Throws
    // StoreError with the reason.
    void read(const QString &path)
    {
        const Descriptor file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (file.get() < 0) fail(path, errno);
        struct stat status;
        if (::fstat(file.get(), &status) != 0) fail(path, errno);
        if (S_ISDIR(status.st_mode)) fail(path, EISDIR);
        if (!S_ISREG(status.st_mode))
            throw StoreError(QStringLiteral("Could not read %1: not a regular file").arg(path));
        const qsizetype size = qsizetype(status.st_size);
        if (_bytes.size() < size + qsizetype(simdjson::SIMDJSON_PADDING))
            _bytes.resize(size + qsizetype(simdjson::SIMDJSON_PADDING));
        // A file that shrinks meanwhile gives what is left; one that grows, its first bytes.
        _size = 0;
        while (_size < size) {
            const ssize_t count = ::read(file.get(), _bytes.data() + _size, size_t(size - _size));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) fail(path, errno);
            if (count == 0) break;
            _size += qsizetype(count);
        }
    }

    simdjson::dom::element parse(simdjson::dom::parser &parser) const
    {
        return parse_padded_json(parser, _bytes.constData(), size_t(_size));
    }

private:
    [[noreturn]] static void fail(const QString &path, int error)
    {
        throw StoreError(
            QStringLiteral("Could not read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }

    QByteArray _bytes;
    qsizetype _size = 0;
};

bool is_safe_name_char(QChar ch)
{
    const char16_t u = ch.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '_' || u == ' ' || u == '-';
}

// One reading thread's parser and buffer, which keep their memory from file to file.
class SessionReader
{
public:
    // No value when the file cannot be read or is not a session file.
    std::optional<Session> read(const QString &path)
    {
        try {
            _buffer.read(path);
            return Session::from_dict(_buffer.parse(_parser));
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

private:
    simdjson::dom::parser _parser;
    FileBuffer _buffer;
};

// The paths of the regular files directly in the folder whose names end in ".json", in the
// order of the folder listing. Not FIFOs or devices: reading one could block for good.
QStringList json_files(const QString &directory)
{
    QStringList paths;
    QDirIterator entries(directory, QDir::Files | QDir::Hidden);
    while (entries.hasNext()) {
        QString path = entries.next();
        if (path.endsWith(QLatin1String(".json"))) paths.append(std::move(path));
    }
    return paths;
}

// Reads every path, on every core for a larger folder (the window lists the folder after each
// turn); the results stand in the order of the paths.
std::vector<std::optional<Session>> read_sessions(const QStringList &paths)
{
    std::vector<std::optional<Session>> sessions(size_t(paths.size()));
    std::atomic<qsizetype> next = 0;
    const auto work = [&] {
        SessionReader reader;
        for (qsizetype i = next++; i < paths.size(); i = next++)
            sessions[size_t(i)] = reader.read(paths[i]);
    };
    const qsizetype helpers =
        std::min<qsizetype>(QThread::idealThreadCount(), paths.size() / MIN_FILES_PER_THREAD) - 1;
    std::vector<std::thread> threads;
    try {
        while (qsizetype(threads.size()) < helpers)
            threads.emplace_back(work);
    } catch (const std::system_error &) {
        // No more threads to be had: the ones running and this one share the work.
    }
    work();
    for (std::thread &thread : threads)
        thread.join();
    return sessions;
}

} // namespace

void keep_freed_heap_for_listings()
{
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

Session session_from_bytes(simdjson::dom::parser &parser, const QByteArray &bytes)
{
    return Session::from_dict(parse_json(parser, bytes));
}

SessionManager::SessionManager() : _directory(session_dir())
{
    remove_stale_temporaries(_directory);
}

QString SessionManager::safe_name(const QString &name)
{
    QString result;
    result.reserve(name.size());
    bool in_run = false;
    for (const QChar ch : name) {
        if (is_safe_name_char(ch)) {
            result += ch;
            in_run = false;
        } else if (!in_run) {
            result += QLatin1Char('_');
            in_run = true;
        }
    }
    qsizetype begin = 0, end = result.size();
    while (begin < end && result.at(begin) == QLatin1Char(' '))
        ++begin;
    while (end > begin && result.at(end - 1) == QLatin1Char(' '))
        --end;
    result = result.mid(begin, end - begin);
    return result.isEmpty() ? QStringLiteral("Tavrin_Session") : result;
}

QString SessionManager::autosave_path(const Session &session) const
{
    return _directory + QLatin1Char('/') + session.id + QStringLiteral(".json");
}

QString SessionManager::autosave(Session &session) const
{
    return save_json(session, autosave_path(session));
}

QString SessionManager::save_json(Session &session, const QString &path) const
{
    make_folders(QFileInfo(path).absolutePath());
    session.touch();
    write_file_atomically(path, write_pretty(session.to_dict()));
    return path;
}

Session SessionManager::load_json(const QString &path) const
{
    FileBuffer buffer;
    buffer.read(path);
    simdjson::dom::parser parser;
    try {
        return Session::from_dict(buffer.parse(parser));
    } catch (const FormatError &e) {
        throw FormatError(QStringLiteral("%1: %2").arg(path, e.message()));
    }
}

QList<QPair<QString, Session>> SessionManager::list_autosaves() const
{
    const QStringList paths = json_files(_directory);
    std::vector<std::optional<Session>> sessions = read_sessions(paths);
    QList<QPair<QString, Session>> found;
    found.reserve(paths.size());
    for (qsizetype i = 0; i < paths.size(); ++i)
        if (sessions[size_t(i)]) found.append({paths[i], std::move(*sessions[size_t(i)])});
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) {
        return compare_code_points(a.second.modified, b.second.modified) > 0;
    });
    return found;
}

void SessionManager::delete_autosave(const Session &session) const
{
    QFile file(autosave_path(session));
    if (file.exists() && !file.remove())
        throw StoreError(QStringLiteral("Could not remove %1: %2").arg(file.fileName(), file.errorString()));
}
