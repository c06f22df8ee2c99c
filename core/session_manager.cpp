#include "core/session_manager.h"

#include "core/errors.h"
#include "core/text.h"
#include "utils/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

namespace {

// Reads whole files into one buffer that is reused from file to file and keeps, after the
// bytes, the room that simdjson reads past the end: no allocation and no copy per file.
class FileBuffer
{
public:
    // Throws StoreError with the reason.
    void read(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) fail(file);
        _size = 0;
        // The size known now plus one byte, which tells whether the file has grown since.
        qsizetype room = qsizetype(file.size()) + 1;
        for (;;) {
            const qsizetype needed = _size + room + qsizetype(simdjson::SIMDJSON_PADDING);
            if (_bytes.size() < needed) _bytes.resize(needed);
            const qint64 got = file.read(_bytes.data() + _size, room);
            if (got < 0) fail(file);
            _size += qsizetype(got);
            if (got < room) return;
            room = qMax<qsizetype>(_size, 4096);
        }
    }

    Session session(simdjson::dom::parser &parser) const
    {
        return Session::from_dict(parse_padded_json(parser, _bytes.constData(), size_t(_size)));
    }

private:
    [[noreturn]] static void fail(const QFile &file)
    {
        throw StoreError(QStringLiteral("Could not read %1: %2").arg(file.fileName(), file.errorString()));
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

} // namespace

Session session_from_bytes(simdjson::dom::parser &parser, const QByteArray &bytes)
{
    return Session::from_dict(parse_json(parser, bytes));
}

SessionManager::SessionManager() : _directory(session_dir()) {}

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
        return buffer.session(parser);
    } catch (const FormatError &e) {
        throw FormatError(QStringLiteral("%1: %2").arg(path, e.message()));
    }
}

QList<QPair<QString, Session>> SessionManager::list_autosaves() const
{
    QList<QPair<QString, Session>> found;
    // One parser and one buffer for the whole folder: both keep their memory between files.
    simdjson::dom::parser parser;
    FileBuffer buffer;
    // Regular files only: a FIFO named "*.json" would block the read for good.
    QDirIterator entries(_directory, QDir::Files | QDir::Hidden);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (!path.endsWith(QLatin1String(".json")))
            continue;
        try {
            buffer.read(path);
            found.append({path, buffer.session(parser)});
        } catch (const Error &) {
            // Unreadable or foreign files are left out of the listing without a message.
        }
    }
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
