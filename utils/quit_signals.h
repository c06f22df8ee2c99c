#pragma once

#include <QObject>
#include <csignal>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C in a terminal, a closed terminal) reach
// the event loop as a Qt signal instead of ending the process on the spot, so the program can
// end as its own Exit does. While an object lives it owns these three signals' handlers; its
// destruction puts the earlier ones back. A signal ignored when the object is made (`nohup`,
// a script's `tavrin &`) stays ignored. One object at a time.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    explicit QuitSignals(QObject *parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals &) = delete;
    QuitSignals &operator=(const QuitSignals &) = delete;

    // False when the handlers could not be set up; the signals then keep their earlier effect.
    bool active() const { return _notifier != nullptr; }

signals:
    // On the thread that made the object, once per signal received.
    void quit_requested(int signal_number);

private:
    void _drain();

    QSocketNotifier *_notifier = nullptr;
    struct sigaction _previous[3] = {};
};
