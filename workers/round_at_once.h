#pragma once

#include "workers/model_request.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// A round in which every participant answers from the same transcript: no one reads another's
// answer of this round. The requests run at the same time, one per server: participants on
// different servers generate in parallel, those on one server follow one another (a server runs one
// request at a time; asking it more at once only queues them or makes its models evict each other).

// Where one participant's answer stands.
enum class AnswerState { Waiting, Thinking, Writing, Done, Failed };

// How a participant's answer ended.
struct RoundAnswer
{
    ChatResult result;
    bool complete = false; // the server ended it (a done line); a stop or a failure leaves it partial
    QString failure;       // why there is no answer, when it failed
};

class RoundAtOnce : public QObject
{
    Q_OBJECT

public:
    RoundAtOnce(ModelRequests &requests, std::function<bool()> stopping);

    // Asks every participant of `order` (speaking order) with its own prompt and options, and
    // hands each answer to `take` on this thread, in speaking order, as soon as it and every one
    // before it have ended. Returns when all have ended.
    void run(const QStringList &order, const QHash<QString, ChatMessages> &prompts,
             const std::function<void(const QString &model, const RoundAnswer &answer)> &take);

signals:
    // From the threads of the round: a participant's answer moved on (at most every PROGRESS_MS
    // while it writes).
    void progress(const QString &model, AnswerState state, qint64 pieces);

private:
    ModelRequests &_requests;
    std::function<bool()> _stopping;
};
