#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <QtGlobal>

// The process's resident memory in KiB, -1 when it cannot be read.
inline long resident_kib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Largest interval between ticks of a 10 ms timer on the GUI thread (its longest stall), and the
// largest resident size seen at a tick.
class StallMeter : public QObject
{
public:
    StallMeter()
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
