#include "core/text.h"

#include <QStringDecoder>
#include <climits>
#include <tuple>
#include <unicode/ustring.h>
#include <utility>

namespace {

// Maps a UTF-16 unit so that unit order equals code point order: surrogates (which encode
// U+10000 and above) must sort after U+E000..U+FFFF.
inline char16_t code_point_order(char16_t unit)
{
    if (unit >= 0xE000) return char16_t(unit - 0x800);
    if (unit >= 0xD800) return char16_t(unit + 0x2000);
    return unit;
}

} // namespace

QString from_utf8(std::string_view bytes)
{
    if (!bytes.starts_with("\xEF\xBB\xBF")) return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

QString lower_case(const QString &text)
{
    // QString::toLower maps every capital sigma to the medial form; ICU applies the whole
    // mapping, final sigma included. The root locale ("") has no language's rules.
    const auto lower = [&text](QString &into) {
        UErrorCode error = U_ZERO_ERROR;
        const int32_t size =
            u_strToLower(reinterpret_cast<UChar *>(into.data()), int32_t(into.size()),
                         reinterpret_cast<const UChar *>(text.constData()), int32_t(text.size()), "", &error);
        return std::pair(size, error);
    };
    if (text.isEmpty()) return text;
    // ICU counts in 32 bits; a text that large is no model name or reply.
    if (text.size() > INT32_MAX / 3) return text.toLower();
    QString result(text.size(), Qt::Uninitialized);
    auto [size, error] = lower(result);
    if (error == U_BUFFER_OVERFLOW_ERROR) {
        result.resize(size);
        std::tie(size, error) = lower(result);
    }
    if (U_FAILURE(error)) return text.toLower();
    result.resize(size);
    return result;
}

int compare_code_points(const QString &a, const QString &b)
{
    const qsizetype n = qMin(a.size(), b.size());
    const QChar *pa = a.constData();
    const QChar *pb = b.constData();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t ua = pa[i].unicode();
        const char16_t ub = pb[i].unicode();
        if (ua != ub) return code_point_order(ua) < code_point_order(ub) ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

qsizetype code_point_count(const QString &text)
{
    qsizetype count = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) ++i;
        ++count;
    }
    return count;
}

QString left_code_points(const QString &text, qsizetype n)
{
    qsizetype i = 0;
    const qsizetype size = text.size();
    for (qsizetype taken = 0; taken < n && i < size; ++taken) {
        if (text.at(i).isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) ++i;
        ++i;
    }
    return text.left(i);
}

QString collapse_white_space(const QString &text)
{
    QString result;
    result.reserve(text.size());
    bool pending_space = false;
    for (const QChar ch : text) {
        // QChar::isSpace matches Unicode's White_Space set; no white space lies beyond U+FFFF.
        if (ch.isSpace()) {
            pending_space = !result.isEmpty();
            continue;
        }
        if (pending_space) result += QLatin1Char(' ');
        pending_space = false;
        result += ch;
    }
    return result;
}
