#include "core/html_transcript.h"
#include "core/session_manager.h"

// The transcript writer and reader land in a later change.
QString SessionManager::save_html(const Session &, const QString &path) const
{
    return path;
}

Session SessionManager::import_html(const QString &) const
{
    return Session();
}
