#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

// The status line's account of a turn in progress: the seconds a model has not answered yet,
// that it thinks, and that the conversation outgrew its context. It only produces texts; the
// window puts them on its status line.
class TurnStatus : public QObject
{
    Q_OBJECT

public:
    explicit TurnStatus(QObject *parent = nullptr);

    void waiting_started(const QString &model);
    void waiting_finished(const QString &model);
    void thinking_started(const QString &model);
    void thinking_finished(const QString &model);
    void context_too_long(const QString &model);
    // What the model waited for or thinking is doing, shown again when the wait or the thinking
    // ends: the judge's work ("Judging round 3 with …"); empty: an ordinary turn ("Generating with …").
    void set_activity(const QString &text);
    // The run ends or is being stopped: no further texts.
    void reset();

    static QString waiting_text(const QString &model, qint64 seconds);
    static QString thinking_text(const QString &model);
    static QString context_text(const QString &model);

signals:
    void text(const QString &status);

private:
    void _tick();
    QString _activity_text(const QString &model) const;

    QTimer _timer;
    QElapsedTimer _since;
    QString _model;
    QString _activity;
    qint64 _quiet_seconds = 1; // a wait this short is not worth a counter
    bool _warned = false;      // this turn began with the context warning: leave it readable longer
    bool _counting = false;    // the counter is on the status line
};
