#include "utils/quit_signals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int HANDLED[3] = {SIGTERM, SIGINT, SIGHUP};

// A signal handler may do almost nothing: it writes the signal's number into a socket that the
// event loop watches. [0] is read by the loop, [1] written by the handler.
int wake_fds[2] = {-1, -1};

void on_signal(int signal_number)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full socket already holds a request to quit: losing this one changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(wake_fds[1], &byte, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(QObject *parent) : QObject(parent)
{
    if (wake_fds[0] >= 0) return; // another object owns the handlers
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wake_fds) != 0) {
        wake_fds[0] = wake_fds[1] = -1;
        return;
    }
    _notifier = new QSocketNotifier(wake_fds[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &QuitSignals::_drain);

    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // A system call that the signal interrupts goes on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        sigaction(HANDLED[i], nullptr, &_previous[i]);
        // Ignored at start (nohup, a script's background job): the one who started the program
        // wants it to outlive that signal, so it stays ignored.
        if (_previous[i].sa_handler != SIG_IGN) sigaction(HANDLED[i], &action, nullptr);
    }
}

QuitSignals::~QuitSignals()
{
    if (!_notifier) return;
    for (int i = 0; i < 3; ++i)
        sigaction(HANDLED[i], &_previous[i], nullptr);
    delete _notifier;
    ::close(wake_fds[0]);
    ::close(wake_fds[1]);
    wake_fds[0] = wake_fds[1] = -1;
}

void QuitSignals::_drain()
{
    unsigned char bytes[16];
    ssize_t count;
    while ((count = ::read(wake_fds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            emit quit_requested(bytes[i]);
    }
}
