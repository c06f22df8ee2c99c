/*
 * Reads a session file from disk into memory and hands the bytes to simdjson. A read opens the
 * file, judges type and size by the open descriptor, then fills a buffer that the next read uses
 * again; parse works on what the last read left there. Every refusal leaves as a StoreError that
 * names the path.
 */
#include "core/store/file_buffer.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/store/file_names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Closes a file descriptor when it goes out of scope.
class Descriptor
{
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        // A failed open is held as -1, which must not reach close.
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

[[noreturn]] void fail(const QString &path, int error)
{
    throw StoreError(
        QStringLiteral("Could not read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace

void FileBuffer::read(const QString &path)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
    // below could refuse it.
    const Descriptor file(::open(text_to_file_name(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) fail(path, errno);
    // Asking the descriptor rather than the path ties the checks to the very file that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(file.get(), &_status) != 0) fail(path, errno);
    if (S_ISDIR(_status.st_mode)) fail(path, EISDIR);
    if (!S_ISREG(_status.st_mode))
        throw StoreError(QStringLiteral("Could not read %1: not a regular file").arg(path));
    if (_status.st_size > MAX_SESSION_FILE_SIZE)
        throw StoreError(QStringLiteral("Could not read %1: the file is too large for a session "
                                        "(%2 MB; a session file holds at most %3 MB)")
                             .arg(path)
                             .arg(_status.st_size >> 20)
                             .arg(MAX_SESSION_FILE_SIZE >> 20));
    const qsizetype size = qsizetype(_status.st_size);
    // The buffer grows but never shrinks: after a file of 1000 bytes, one of 200 leaves it at 1000
    // plus the padding. So _size, not _bytes.size(), tells where the content ends.
    if (_bytes.size() < size + qsizetype(simdjson::SIMDJSON_PADDING))
        _bytes.resize(size + qsizetype(simdjson::SIMDJSON_PADDING));
    // A file that shrinks meanwhile gives what is left; one that grows, its first bytes.
    _size = 0;
    while (_size < size) {
        const ssize_t count = ::read(file.get(), _bytes.data() + _size, size_t(size - _size));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail(path, errno);
        if (count == 0) break;
        _size += qsizetype(count);
    }
}

simdjson::dom::element FileBuffer::parse(simdjson::dom::parser &parser) const
{
    return parse_padded_json(parser, _bytes.constData(), size_t(_size));
}
