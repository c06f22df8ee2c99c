#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// A file name on disk is a string of bytes that need not be UTF-8. The program carries paths
// as text; a byte that is not part of valid UTF-8 is kept in the text as a lone surrogate
// U+DC80..U+DCFF, which valid UTF-8 can never produce, so the text leads back to the very
// same bytes. Every valid UTF-8 name, a leading U+FEFF included, decodes as itself.

QString file_name_to_text(QByteArrayView bytes);
QByteArray text_to_file_name(const QString &text);

// Removes the file at the path (a missing file counts as removed). Throws StoreError
// "Could not remove {path}: {reason}".
void remove_file(const QString &path);
