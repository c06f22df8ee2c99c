#pragma once

#include <QString>
#include <string_view>

// Text helpers that decode, lower-case, count and compare as Unicode defines it, where QString
// works in UTF-16 units.

// The text of UTF-8 bytes, every character kept: QString::fromUtf8 drops a leading U+FEFF (a
// byte-order mark), which in a stored text or a streamed piece is a character like any other.
// Invalid bytes become U+FFFD.
QString from_utf8(std::string_view bytes);

// Unicode's full lower-case mapping with its special casing and no language's rules: a capital
// sigma at the end of a word becomes "ς" (final sigma), elsewhere "σ"; U+0130 becomes
// "i" followed by U+0307.
QString lower_case(const QString &text);

// <0, 0 or >0 as a compares to b code point by code point.
int compare_code_points(const QString &a, const QString &b);

// Number of code points (a surrogate pair counts once).
qsizetype code_point_count(const QString &text);

// The first n code points of the text; never splits a surrogate pair.
QString left_code_points(const QString &text, qsizetype n);

// Splits at runs of Unicode white space, drops empty pieces, joins with single spaces.
QString collapse_white_space(const QString &text);
