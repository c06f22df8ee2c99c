#include "gui/conversation/turn_status.h"

namespace {

// How long the context warning stays on the status line before a waiting counter replaces it.
constexpr qint64 WARNING_SECONDS = 5;

QString generating_text(const QString &model)
{
    return QStringLiteral("Generating with %1").arg(model);
}

} // namespace

TurnStatus::TurnStatus(QObject *parent) : QObject(parent)
{
    // Often enough that the shown seconds never lag a whole second behind.
    _timer.setInterval(250);
    connect(&_timer, &QTimer::timeout, this, &TurnStatus::_tick);
}

QString TurnStatus::waiting_text(const QString &model, qint64 seconds)
{
    return QStringLiteral("Waiting for %1… %2 s").arg(model).arg(seconds);
}

QString TurnStatus::thinking_text(const QString &model)
{
    return QStringLiteral("%1 is thinking…").arg(model);
}

QString TurnStatus::context_text(const QString &model)
{
    return QStringLiteral(
               "%1 will not see the start of the conversation: it is longer than the model can hold")
        .arg(model);
}

void TurnStatus::waiting_started(const QString &model)
{
    _model = model;
    _quiet_seconds = _warned ? WARNING_SECONDS : 1;
    _warned = false;
    _counting = false;
    _since.start();
    _timer.start();
}

void TurnStatus::waiting_finished(const QString &model)
{
    _timer.stop();
    // The counter replaced the worker's own text for the turn: put it back.
    if (_counting) emit text(_activity_text(model));
    _counting = false;
}

void TurnStatus::thinking_started(const QString &model)
{
    emit text(thinking_text(model));
}

void TurnStatus::thinking_finished(const QString &model)
{
    emit text(_activity_text(model));
}

void TurnStatus::set_activity(const QString &text)
{
    _activity = text;
}

QString TurnStatus::_activity_text(const QString &model) const
{
    return _activity.isEmpty() ? generating_text(model) : _activity;
}

void TurnStatus::context_too_long(const QString &model)
{
    _warned = true;
    emit text(context_text(model));
}

void TurnStatus::reset()
{
    _timer.stop();
    _counting = false;
    _warned = false;
    _activity.clear();
}

void TurnStatus::_tick()
{
    const qint64 seconds = _since.elapsed() / 1000;
    if (seconds < _quiet_seconds) return;
    _counting = true;
    emit text(waiting_text(_model, seconds));
}
