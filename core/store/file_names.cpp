/*
 * Converts file names between the bytes on disk and the program's text without loss, and removes
 * files named by such text. Decoding takes one valid UTF-8 sequence at a time and turns a byte
 * that fits none into an escape unit; encoding turns that unit back into the byte. Both directions
 * share ESCAPE_BASE, so they must change together.
 */
#include "core/store/file_names.h"

#include "core/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// An escaped byte is this base plus its value: 0xFF becomes U+DCFF. Bytes below 0x80 are valid by
// themselves and never escaped.
constexpr char32_t ESCAPE_BASE = 0xDC00;

// The length of the valid UTF-8 sequence at data[0] and its code point; 0 when the bytes there
// do not start a valid sequence (overlong forms, surrogates and values above U+10FFFF are not).
int valid_sequence(const unsigned char *data, qsizetype left, char32_t &code_point)
{
    // Needs left to be at least 1.
    const unsigned char lead = data[0];
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    int length = 0;
    char32_t value = 0, minimum = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only values past
    // U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (int i = 1; i < length; ++i) {
        if ((data[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (data[i] & 0x3F);
    }
    // Refusing surrogates keeps the escapes unambiguous: the bytes ED B2 80 would otherwise decode
    // to U+DC80, the same unit that stands for the single byte 0x80.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

// U+00E9, for example, gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
void append_utf8(QByteArray &bytes, char32_t value)
{
    if (value < 0x80) {
        bytes += char(value);
    } else if (value < 0x800) {
        bytes += char(0xC0 | (value >> 6));
        bytes += char(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        bytes += char(0xE0 | (value >> 12));
        bytes += char(0x80 | ((value >> 6) & 0x3F));
        bytes += char(0x80 | (value & 0x3F));
    } else {
        bytes += char(0xF0 | (value >> 18));
        bytes += char(0x80 | ((value >> 12) & 0x3F));
        bytes += char(0x80 | ((value >> 6) & 0x3F));
        bytes += char(0x80 | (value & 0x3F));
    }
}

} // namespace

QString file_name_to_text(QByteArrayView bytes)
{
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype size = bytes.size();
    if (std::all_of(data, data + size, [](unsigned char byte) { return byte < 0x80; }))
        return QString::fromLatin1(bytes.data(), size);
    QString text;
    // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
    text.reserve(size);
    for (qsizetype i = 0; i < size;) {
        char32_t code_point = 0;
        const int length = valid_sequence(data + i, size - i, code_point);
        // Just one byte is consumed, so decoding resumes at the next: E2 41 gives U+DCE2 and then
        // "A".
        if (length == 0) {
            text += QChar(char16_t(ESCAPE_BASE + data[i]));
            ++i;
            continue;
        }
        if (code_point >= 0x10000) {
            text += QChar(QChar::highSurrogate(code_point));
            text += QChar(QChar::lowSurrogate(code_point));
        } else {
            text += QChar(char16_t(code_point));
        }
        i += length;
    }
    return text;
}

QByteArray text_to_file_name(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        // Pairs are tested before escapes because a low half can lie in the escape range: U+1F480
        // is D83D DC80, and its second unit must not become the byte 0x80.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            append_utf8(bytes, QChar::surrogateToUcs4(unit, text.at(i + 1).unicode()));
            ++i;
        } else if (unit >= ESCAPE_BASE + 0x80 && unit <= ESCAPE_BASE + 0xFF) {
            bytes += char(unit - ESCAPE_BASE);
        } else if (QChar::isSurrogate(unit)) {
            // No name on disk decodes to any other lone surrogate.
            append_utf8(bytes, QChar::ReplacementCharacter);
        } else {
            append_utf8(bytes, unit);
        }
    }
    return bytes;
}

void remove_file(const QString &path)
{
    // unlink removes a symbolic link itself, not the file it points to.
    if (::unlink(text_to_file_name(path).constData()) != 0 && errno != ENOENT)
        throw StoreError(QStringLiteral("Could not remove %1: %2")
                             .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
}
