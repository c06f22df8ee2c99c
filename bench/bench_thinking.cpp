// A thinking model through the real window: 100,000 thinking lines as fast as loopback carries
// them, then a short reply. Prints the largest GUI stall and the resident memory growth beside
// their targets. The fake server runs in a process of its own, so the memory figure is the
// program's alone; a short thinking turn first warms up what every run allocates once.
#include "gui/window/main_window.h"
#include "support/fake_ollama.h"
#include "support/gui_meter.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int THOUGHTS = 100000;

// Serves a short thinking turn, then the long one, until the parent closes its end of the pipe.
[[noreturn]] void serve(int port_pipe, int stop_pipe)
{
    FakeOllama server;
    server.set_models({QStringLiteral("thinker")});
    QStringList thoughts;
    thoughts.reserve(THOUGHTS);
    for (int i = 0; i < THOUGHTS; ++i)
        thoughts.append(QStringLiteral(" step %1 of the reasoning,").arg(i));
    server.queue_chat_replies(
        {FakeChatReply::thinking_then(thoughts.mid(0, 100), {QStringLiteral("Warm.")}),
         FakeChatReply::thinking_then(thoughts, {QStringLiteral("The answer is 42.")})});
    const quint16 port = server.port();
    [[maybe_unused]] const ssize_t written = ::write(port_pipe, &port, sizeof port);
    char byte;
    while (::read(stop_pipe, &byte, 1) > 0) {
    }
    std::_Exit(0);
}

void prepare_turn(MainWindow &window)
{
    window.new_session(true);
    window.topic_edit->setPlainText(QStringLiteral("Think hard, then answer."));
    window.max_turns->setValue(1);
    window.end_consensus_box->setChecked(false);
    QCoreApplication::processEvents();
}

void run_turn(MainWindow &window)
{
    window.start_conversation();
    while (window.worker_running() || !window.start_btn->isEnabled())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char **argv)
{
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) return 2;
    // Forked before any thread exists; the child only ever runs the fake server.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(stop_pipe[1]);
        serve(port_pipe[1], stop_pipe[0]);
    }
    ::close(stop_pipe[0]);
    quint16 port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 2;

    qputenv("QT_QPA_PLATFORM", "offscreen");
    TempHome home;
    QApplication app(argc, argv);
    MainWindow window(std::make_shared<OllamaClient>(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    window.show();
    prepare_turn(window);
    run_turn(window);
    prepare_turn(window);
    const long before_kib = resident_kib();

    StallMeter meter;
    QElapsedTimer clock;
    clock.start();
    run_turn(window);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double growth_mb = double(meter.peak_kib() - before_kib) / 1024.0;
    const QString shown = window.chat->toPlainText();
    const bool leaked = shown.contains(QStringLiteral("of the reasoning"));
    const bool answered = shown.contains(QStringLiteral("The answer is 42."));
    std::printf("%d thinking lines through the window in %.2f s (%.0f lines/s)%s\n", THOUGHTS, seconds,
                THOUGHTS / seconds,
                leaked ? "; THINKING TEXT REACHED THE VIEW" : (answered ? "" : "; THE REPLY IS MISSING"));
    std::printf("largest GUI stall: %.1f ms (target <= 50 ms)\n", meter.largest_ms());
    std::printf("resident memory growth: %.1f MB (target <= 10 MB)\n", growth_mb);
    ::close(stop_pipe[1]);
    ::waitpid(child, nullptr, 0);
    return leaked || !answered ? 1 : 0;
}
