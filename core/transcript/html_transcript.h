#pragma once

// core/transcript: a session as a document to read or share (HTML out and back in, Markdown out).
// Here: the HTML transcript.

#include "core/session/models.h"

#include <QByteArray>
#include <QString>
#include <span>
#include <string_view>

// The styled HTML page of a session (UTF-8, 74 lines each ended by a line feed).
QByteArray render_html_transcript(const Session &session);

// Reads a page (any bytes; invalid UTF-8 becomes U+FFFD) back into a new session holding
// the title, the topic and the entries. Never fails.
Session parse_html_transcript(const QByteArray &bytes);

// HTML5 character-reference decoding (named, decimal, hexadecimal).
QString decode_html_references(const QString &text);

// One named character reference of HTML5: its name as written after "&" (ending in ";" unless
// it is one of the legacy names that apply without it) and the one or two code points it
// stands for (second is 0 when there is only one).
struct HtmlNamedReference
{
    std::string_view name;
    char32_t first;
    char32_t second;
};

// Every named reference of HTML5, sorted by name in byte order (html_entities.cpp, generated).
std::span<const HtmlNamedReference> html_named_references();
