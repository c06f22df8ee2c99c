#pragma once

#include "core/session/models.h"

#include <QByteArray>
#include <QString>

// A session as a CommonMark document for pasting into documents, chats and issue trackers: the
// title as the top heading, the mode and participants, the topic, then one section per message
// headed by its speaker and time. Each message's text goes into a block quote line by line, so
// it renders as the Markdown it is while nothing in it (an unclosed code fence, a "# heading"
// line) can reach past its own section. Outside code, raw HTML is escaped (it shows as text, as
// in the rendered view), leading tabs become spaces, and each message's link reference labels
// get the message's number in front, so a link keeps its own address beside another message's
// definition of the same label.
QString render_markdown(const Session &session);

// The same as UTF-8 without a byte-order mark.
QByteArray markdown_bytes(const Session &session);

// Writes the Markdown file atomically, creating missing folders; throws StoreError. The session
// is not changed.
void save_markdown(const Session &session, const QString &path);

// A one-line text for a heading or a list item: line breaks become spaces and every character
// that inline Markdown would read as markup is escaped with a backslash.
QString markdown_inline(const QString &text);

// A text as block quote lines: every line (empty ones too) starts with ">", so the quote holds
// it all and ends at the blank line that follows.
QString markdown_quote(const QString &text);
