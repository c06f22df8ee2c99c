#pragma once

#include <QString>

// Text helpers that count and compare by Unicode code point, where QString works in UTF-16 units.

// <0, 0 or >0 as a compares to b code point by code point.
int compare_code_points(const QString &a, const QString &b);

// Number of code points (a surrogate pair counts once).
qsizetype code_point_count(const QString &text);

// The first n code points of the text; never splits a surrogate pair.
QString left_code_points(const QString &text, qsizetype n);

// Splits at runs of Unicode white space, drops empty pieces, joins with single spaces.
QString collapse_white_space(const QString &text);

// Creates the folder with every missing parent; an existing folder is no error. Throws
// StoreError with the reason (a file in the way, no permission).
void make_folders(const QString &path);

// Writes bytes to path atomically (temporary file in the same folder, then rename; without an
// fsync), creating missing parent folders. A replaced file keeps its permissions; through a
// symbolic link the file it points to is replaced. Throws StoreError with the reason; an old
// file stays intact.
void write_file_atomically(const QString &path, const QByteArray &bytes);
