/*
 * Saves sessions as JSON files and loads them back, with the autosave folder settled once in the
 * constructor. Both ways of saving end in save_json; autosave only supplies a path built from the
 * session's id, so a session given another id is saved to another file. Loading runs from a
 * FileBuffer through a simdjson parser to Session::from_dict.
 */
#include "core/store/session_manager.h"

#include "core/errors.h"
#include "core/store/atomic_file.h"
#include "core/store/file_buffer.h"
#include "core/store/file_names.h"
#include "core/store/session_index.h"
#include "core/text.h"
#include "utils/paths.h"

#include <QFileInfo>
#include <malloc.h>

namespace {

bool is_safe_name_char(QChar ch)
{
    const char16_t u = ch.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '_' || u == ' ' || u == '-';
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
    // Touched before to_dict, so that the file holds the change; the caller's session keeps it
    // even when the write throws.
    session.touch();
    write_file_atomically(path, write_pretty(session.to_dict()));
    return path;
}

Session SessionManager::load_json(const QString &path) const
{
    FileBuffer buffer;
    // Outside the try: an error from reading passes on unchanged, and only one from parsing or
    // from_dict gets the path put in front.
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
    return read_session_folder(_directory);
}

void SessionManager::delete_autosave(const Session &session) const
{
    remove_file(autosave_path(session));
}
