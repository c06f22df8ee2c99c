#pragma once

// core/store: sessions on disk (atomic writes, the session files, the sidebar's listing and the
// search index). Here: the session store.

#include "core/session/models.h"

#include <QList>
#include <QPair>
#include <QString>

// Keeps sessions on disk: one autosave file "{id}.json" per session in the autosave folder,
// plus files at paths the user chooses (JSON, or the HTML transcript).
class SessionManager
{
public:
    // Takes the autosave folder from session_dir(), which creates it, and removes the temporaries
    // that saves cut short by a crash left there; throws StoreError.
    SessionManager();

    QString directory() const { return _directory; }

    static QString safe_name(const QString &name);

    QString autosave_path(const Session &session) const;
    // save_json to autosave_path; returns the path.
    QString autosave(Session &session) const;
    // Creates the folder, touches the session, writes the session file atomically.
    QString save_json(Session &session, const QString &path) const;
    // Throws StoreError (unreadable) or FormatError (not UTF-8, not JSON, refused by from_dict).
    Session load_json(const QString &path) const;
    // Every readable "*.json" directly in the folder, newest "modified" first (stable).
    QList<QPair<QString, Session>> list_autosaves() const;
    // Removes the autosave file if it exists; throws StoreError when removal fails.
    void delete_autosave(const Session &session) const;

    // The HTML transcript (html_transcript.cpp). save_html does not touch the session.
    QString save_html(const Session &session, const QString &path) const;
    Session import_html(const QString &path) const;

private:
    QString _directory;
};

// The sidebar lists every autosave after every turn, allocating about twice the size of all
// session files and freeing it again. Keeps up to 256 MB of freed heap for the next listing
// instead of handing it back to the system and faulting it in again page by page. A program-wide
// setting: the program calls it once at start.
void keep_freed_heap_for_listings();

// Reads a session file's bytes held in memory; throws FormatError like load_json.
Session session_from_bytes(simdjson::dom::parser &parser, const QByteArray &bytes);
