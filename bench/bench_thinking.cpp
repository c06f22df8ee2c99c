// A thinking model through the real window: 100,000 thinking lines as fast as loopback carries
// them, then a short reply. Prints the largest GUI stall and the resident memory growth beside
// their targets.
#include "gui/main_window.h"
#include "support/fake_ollama.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>

namespace {

constexpr int THOUGHTS = 100000;

long resident_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Largest interval between ticks of a 10 ms timer on the GUI thread, and the largest resident size.
class Meter : public QObject
{
public:
    Meter()
    {
        _clock.start();
        connect(&_timer, &QTimer::timeout, this, [this] {
            const qint64 now = _clock.nsecsElapsed();
            if (_last) _largest = qMax(_largest, now - _last);
            _last = now;
            _peak_kib = qMax(_peak_kib, resident_kib());
        });
        _timer.start(10);
    }
    double largest_ms() const { return double(_largest) / 1e6; }
    long peak_kib() const { return qMax(_peak_kib, resident_kib()); }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _largest = 0;
    long _peak_kib = 0;
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TempHome home;
    QApplication app(argc, argv);
    FakeOllama server;
    server.set_models({QStringLiteral("thinker")});
    QStringList thoughts;
    thoughts.reserve(THOUGHTS);
    for (int i = 0; i < THOUGHTS; ++i)
        thoughts.append(QStringLiteral(" step %1 of the reasoning,").arg(i));
    server.set_default_chat_reply(
        FakeChatReply::thinking_then(thoughts, {QStringLiteral("The answer is 42.")}));
    thoughts.clear();

    MainWindow window(std::make_shared<OllamaClient>(server.base_url()));
    window.show();
    window.topic_edit->setPlainText(QStringLiteral("Think hard, then answer."));
    window.max_turns->setValue(1);
    window.end_consensus_box->setChecked(false);
    QCoreApplication::processEvents();
    const long before_kib = resident_kib();

    Meter meter;
    QElapsedTimer clock;
    clock.start();
    window.start_conversation();
    while (window.worker_running() || !window.start_btn->isEnabled())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double growth_mb = double(meter.peak_kib() - before_kib) / 1024.0;
    const bool leaked = window.chat->toPlainText().contains(QStringLiteral("of the reasoning"));
    std::printf("%d thinking lines through the window in %.2f s (%.0f lines/s)%s\n", THOUGHTS, seconds,
                THOUGHTS / seconds, leaked ? "; THINKING TEXT REACHED THE VIEW" : "");
    std::printf("largest GUI stall: %.1f ms (target <= 50 ms)\n", meter.largest_ms());
    std::printf("resident memory growth: %.1f MB (target <= 10 MB)\n", growth_mb);
    return leaked ? 1 : 0;
}
