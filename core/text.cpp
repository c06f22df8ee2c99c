#include "core/text.h"

#include "core/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <filesystem>
#include <system_error>

namespace {

// Maps a UTF-16 unit so that unit order equals code point order: surrogates (which encode
// U+10000 and above) must sort after U+E000..U+FFFF.
inline char16_t code_point_order(char16_t unit)
{
    if (unit >= 0xE000) return char16_t(unit - 0x800);
    if (unit >= 0xD800) return char16_t(unit + 0x2000);
    return unit;
}

// Repeats short writes until all is written; the write that fails tells the reason.
bool write_all(QFileDevice &file, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const qint64 count = file.write(bytes.constData() + written, bytes.size() - written);
        if (count <= 0) return false;
        written += qsizetype(count);
    }
    return true;
}

} // namespace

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

void make_folders(const QString &path)
{
    // std::filesystem reports why a folder could not be made; QDir::mkpath only says that.
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error)
        throw StoreError(QStringLiteral("Could not create the folder %1: %2")
                             .arg(path, QString::fromLocal8Bit(error.message().c_str())));
}

void write_file_atomically(const QString &path, const QByteArray &bytes)
{
    make_folders(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // Unbuffered: through its write buffer, Qt 6.4's QSaveFile reports a write cut short by a
    // full disk or a size limit as complete, and commit() then puts the truncated file in place.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || !write_all(file, bytes) || !file.commit())
        throw StoreError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}
