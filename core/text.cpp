#include "core/text.h"

#include "core/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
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

[[noreturn]] void write_failed(const QString &path, int error)
{
    throw StoreError(
        QStringLiteral("Could not write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

// A new file beside the target that takes the text before it replaces the target in one
// rename. It is removed again unless it was renamed.
class SiblingFile
{
public:
    SiblingFile(const QString &path, const QByteArray &target) : _path(path)
    {
        for (int attempt = 0; _fd < 0; ++attempt) {
            // Not ending in ".json": a file left by a crash is never listed as a session.
            _name = target + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
            _fd = ::open(_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (_fd < 0 && (errno != EEXIST || attempt == 9)) write_failed(_path, errno);
        }
    }
    ~SiblingFile()
    {
        if (_fd >= 0) ::close(_fd);
        if (!_renamed) ::unlink(_name.constData());
    }
    SiblingFile(const SiblingFile &) = delete;
    SiblingFile &operator=(const SiblingFile &) = delete;

    // The permissions of the file it replaces, as an editor keeps them.
    void copy_permissions(const QByteArray &target)
    {
        struct stat status;
        if (::stat(target.constData(), &status) == 0 && S_ISREG(status.st_mode))
            ::fchmod(_fd, status.st_mode & 07777);
    }

    void write(const QByteArray &bytes)
    {
        const char *data = bytes.constData();
        size_t left = size_t(bytes.size());
        while (left > 0) {
            const ssize_t count = ::write(_fd, data, left);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) write_failed(_path, errno);
            data += count;
            left -= size_t(count);
        }
    }

    void replace(const QByteArray &target)
    {
        const int fd = std::exchange(_fd, -1);
        if (::close(fd) != 0) write_failed(_path, errno);
        if (::rename(_name.constData(), target.constData()) != 0) write_failed(_path, errno);
        _renamed = true;
    }

private:
    const QString &_path;
    QByteArray _name;
    int _fd = -1;
    bool _renamed = false;
};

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
    // Through a link, the file it points to is replaced, not the link.
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(info.isSymLink() ? info.symLinkTarget() : path);
    // No fsync: the window saves after every turn on its own thread, and waiting for the disk
    // costs it milliseconds each time. The rename still makes the swap atomic for readers and
    // against a crash of the program. (QSaveFile always syncs, and in Qt 6.4 its buffered
    // mode reports a write cut short by a full disk as complete.)
    SiblingFile file(path, target);
    file.copy_permissions(target);
    file.write(bytes);
    file.replace(target);
}
