#pragma once

#include "core/models.h"

#include <QByteArray>
#include <QString>

// The styled HTML page of a session (UTF-8, 74 lines each ended by a line feed).
QByteArray render_html_transcript(const Session &session);

// Reads a page (any bytes; invalid UTF-8 becomes U+FFFD) back into a new session holding
// the title, the topic and the entries. Never fails.
Session parse_html_transcript(const QByteArray &bytes);

// HTML5 character-reference decoding (named, decimal, hexadecimal).
QString decode_html_references(const QString &text);
