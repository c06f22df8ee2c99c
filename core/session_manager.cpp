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

QByteArray read_whole_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StoreError(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw StoreError(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    return bytes;
}

bool is_safe_name_char(QChar ch)
{
    const char16_t u = ch.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' || u == '_' ||
           u == ' ' || u == '-';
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
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw StoreError(QStringLiteral("Could not create the folder %1").arg(folder));
    session.touch();
    write_file_atomically(path, write_pretty(session.to_dict()));
    return path;
}

Session SessionManager::load_json(const QString &path) const
{
    const QByteArray bytes = read_whole_file(path);
    simdjson::dom::parser parser;
    try {
        return session_from_bytes(parser, bytes);
    } catch (const FormatError &e) {
        throw FormatError(QStringLiteral("%1: %2").arg(path, e.message()));
    }
}

QList<QPair<QString, Session>> SessionManager::list_autosaves() const
{
    QList<QPair<QString, Session>> found;
    // One parser for the whole folder: it keeps its buffers between files.
    simdjson::dom::parser parser;
    QDirIterator entries(_directory, QDir::Files | QDir::Hidden | QDir::System);
    while (entries.hasNext()) {
        const QString path = entries.next();
        if (!path.endsWith(QStringLiteral(".json")))
            continue;
        try {
            found.append({path, session_from_bytes(parser, read_whole_file(path))});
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
