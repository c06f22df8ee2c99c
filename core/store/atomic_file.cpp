#include "core/store/atomic_file.h"

#include "core/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace {

std::atomic<WriteCall> write_call{nullptr};
std::atomic<SyncCall> sync_call{nullptr};

int sync(int fd)
{
    const SyncCall call = sync_call.load();
    return call ? call(fd) : ::fsync(fd);
}

[[noreturn]] void write_failed(const QString &path, int error)
{
    throw StoreError(
        QStringLiteral("Could not write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

QByteArray folder_of(const QByteArray &target)
{
    const qsizetype slash = target.lastIndexOf('/');
    if (slash < 0) return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : target.left(slash);
}

// Not ending in ".json": a temporary that a crash leaves is never listed as a session.
QByteArray temporary_name(const QByteArray &target)
{
    return target + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
}

// A name that temporary_name gives to a "*.json" target.
bool is_json_temporary(std::string_view name)
{
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (const char c : name.substr(dot + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return name.substr(0, dot).ends_with(".json");
}

// The file that takes the bytes before it takes the target's name. Made without a name where
// the file system allows it (O_TMPFILE), so that a crash leaves nothing behind; otherwise a
// temporary beside the target, removed again unless it was renamed.
class PendingFile
{
public:
    PendingFile(const QString &path, const QByteArray &target) : _path(path), _folder(folder_of(target))
    {
        // Linking an unnamed file needs /proc (linkat with AT_EMPTY_PATH needs a privilege).
        if (::access("/proc/self/fd", X_OK) == 0)
            _fd = ::open(_folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (_fd >= 0) return;
        for (int attempt = 0; _fd < 0; ++attempt) {
            _name = temporary_name(target);
            _fd = ::open(_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (_fd < 0 && (errno != EEXIST || attempt == 9)) write_failed(_path, errno);
        }
    }
    ~PendingFile()
    {
        if (_fd >= 0) ::close(_fd);
        if (!_name.isEmpty() && !_renamed) ::unlink(_name.constData());
    }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    // The permissions of the file it replaces, as an editor keeps them.
    void copy_permissions(const QByteArray &target)
    {
        struct stat status;
        if (::stat(target.constData(), &status) == 0 && S_ISREG(status.st_mode))
            ::fchmod(_fd, status.st_mode & 07777);
    }

    void write(const QByteArray &bytes)
    {
        const WriteCall call = write_call.load();
        const char *data = bytes.constData();
        size_t left = size_t(bytes.size());
        while (left > 0) {
            const ssize_t count = call ? call(_fd, data, left) : ::write(_fd, data, left);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) write_failed(_path, errno);
            // A call that takes nothing would take nothing again: stop rather than spin.
            if (count == 0)
                throw StoreError(QStringLiteral("Could not write %1: the disk took no more data").arg(_path));
            data += count;
            left -= size_t(count);
        }
    }

    // Flushes the bytes to the disk, gives the file the target's name and flushes the folder,
    // so that after a power cut the target holds either the old bytes or all of the new ones.
    void replace(const QByteArray &target)
    {
        if (sync(_fd) != 0) write_failed(_path, errno);
        const bool placed = _name.isEmpty() && link_unnamed(target);
        const int fd = std::exchange(_fd, -1);
        if (::close(fd) != 0 && !placed) write_failed(_path, errno);
        if (!placed) {
            if (::rename(_name.constData(), target.constData()) != 0) write_failed(_path, errno);
            _renamed = true;
        }
        sync_folder();
    }

private:
    // Gives the unnamed file the target's name when there is no target yet (true). Otherwise
    // the file takes a temporary name, held only until the rename that replaces the target.
    bool link_unnamed(const QByteArray &target)
    {
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(_fd);
        if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST) write_failed(_path, errno);
        for (int attempt = 0;; ++attempt) {
            const QByteArray name = temporary_name(target);
            if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
                _name = name;
                return false;
            }
            if (errno != EEXIST || attempt == 9) write_failed(_path, errno);
        }
    }

    void sync_folder()
    {
        // A folder that may be written but not read cannot be opened to flush it; the file is
        // in place all the same.
        const int folder = ::open(_folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return;
        // Some file systems cannot flush a folder (EINVAL); their renames are as durable as they get.
        const int result = sync(folder);
        const int error = errno;
        ::close(folder);
        if (result != 0 && error != EINVAL) write_failed(_path, error);
    }

    const QString &_path;
    const QByteArray _folder;
    QByteArray _name;
    int _fd = -1;
    bool _renamed = false;
};

} // namespace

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
    // QSaveFile is not used: in Qt 6.4 its buffered mode reports a write cut short by a full
    // disk as complete.
    PendingFile file(path, target);
    file.copy_permissions(target);
    file.write(bytes);
    file.replace(target);
}

void remove_stale_temporaries(const QString &folder)
{
    DIR *entries = ::opendir(QFile::encodeName(folder).constData());
    if (!entries) return;
    const int folder_fd = ::dirfd(entries);
    while (const dirent *entry = ::readdir(entries)) {
        if (!is_json_temporary(entry->d_name)) continue;
        struct stat status;
        if (::fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            ::unlinkat(folder_fd, entry->d_name, 0);
    }
    ::closedir(entries);
}

void set_write_call(WriteCall call)
{
    write_call.store(call);
}

void set_sync_call(SyncCall call)
{
    sync_call.store(call);
}
