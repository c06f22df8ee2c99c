/*
 * Decides who speaks next and when a round is closed, keeping the position in the session's
 * next_model_index and the round's replies in _replies. Turns go one by one through take() and
 * add_reply(), or a whole round is planned by plan_at_once() and its position set by
 * after_round_at_once(). begin_run() must come first, since it sets the counters and the tracker
 * from the stored messages. close_round() comes last in a round because it empties the replies the
 * other methods read.
 */
#include "workers/turn_order.h"

#include <QSet>
#include <algorithm>

namespace {

qint64 count_assistant_messages(const Session &session)
{
    return std::count_if(session.messages.cbegin(), session.messages.cend(),
                         [](const Message &m) { return m.role == QLatin1String("assistant"); });
}

// The non-negative remainder, so a stored index that is negative or too large still names a model.
qint64 wrap_index(qint64 index, qint64 count)
{
    // With 3 models, a stored -1 gives (-1 + 3) % 3 = 2 and a stored 5 gives (2 + 3) % 3 = 2;
    // C++'s % alone would leave -1 negative.
    return ((index % count) + count) % count;
}

} // namespace

TurnPlan take_turn(Session &session, qint64 assistant_turns)
{
    TurnPlan plan;
    plan.models = session.selected_models;
    if (plan.models.isEmpty()) return plan;
    plan.limit_reached = !session.unlimited && assistant_turns >= session.max_turns;
    if (plan.limit_reached) return plan;
    const qint64 index = wrap_index(session.next_model_index, plan.models.size());
    plan.speaker = plan.models.at(index);
    // The last model wraps this to 0, which round_ends() reads as the end of the round.
    session.next_model_index = (index + 1) % plan.models.size();
    // Nobody follows the last turn the limit allows.
    if (session.unlimited || assistant_turns + 1 < session.max_turns) {
        const QString &next = plan.models.at((index + 1) % plan.models.size());
        // With one model selected, next is the speaker itself and stays empty.
        if (next != plan.speaker) plan.next = next;
    }
    return plan;
}

bool round_runs_at_once(const QString &rounds, int complete_rounds)
{
    if (rounds == ROUNDS_SIMULTANEOUS) return true;
    return rounds == ROUNDS_INDEPENDENT_FIRST && complete_rounds == 0;
}

bool TurnOrder::at_once() const
{
    return round_runs_at_once(_session->lock()->rounds, _tracker.rounds());
}

RoundPlan TurnOrder::plan_at_once()
{
    RoundPlan plan;
    const Session session = _session->snapshot();
    plan.models = session.selected_models;
    if (plan.models.isEmpty()) return plan;
    // The round's answers given before (in an earlier run, stopped in the middle) count as given.
    const Round &open = _tracker.open_round();
    // Copied into _replies so that round_complete() and close_round() also see answers given
    // before this run.
    for (const QString &model : std::as_const(plan.models))
        if (open.contains(model)) _replies.insert(model, open.value(model));
    plan.base = session;
    // The participants still to answer read no answer of this round: each latest answer of it goes.
    QSet<QString> taken_out;
    // Walks backwards to meet each model's latest answer first, so its answers from older rounds
    // stay. Removing at i doesn't shift the lower positions still to be visited.
    for (qsizetype i = plan.base.messages.size() - 1; i >= 0 && taken_out.size() < open.size(); --i) {
        const Message &message = plan.base.messages.at(i);
        if (message.role != QLatin1String("assistant") || !message.model || !open.contains(*message.model) ||
            taken_out.contains(*message.model))
            continue;
        taken_out.insert(*message.model);
        plan.base.messages.removeAt(i);
    }
    // With max_turns 10 and 8 replies stored, room is 2, so of three models without an answer the
    // first two are asked. Without a limit there is room for every model.
    qint64 room = session.unlimited ? plan.models.size() : session.max_turns - _assistant_turns;
    plan.limit_reached = room <= 0;
    // A model that has already answered is skipped before room is lowered, so it uses up none of
    // the remaining turns.
    for (const QString &model : std::as_const(plan.models))
        if (!open.contains(model) && room-- > 0) plan.askers.append(model);
    return plan;
}

QString round_status(int round, int answered, int participants)
{
    return QStringLiteral("Round %1: %2 of %3 answers in…").arg(round).arg(answered).arg(participants);
}

bool TurnOrder::round_complete(const QStringList &models) const
{
    // A model missing from _replies yields an empty string, so it counts as not having answered.
    return std::all_of(models.cbegin(), models.cend(),
                       [this](const QString &name) { return !_replies.value(name).isEmpty(); });
}

// Must run before close_round(), which clears the replies it looks at. For models A, B, C with
// only A and C answered, the next index is 1.
void TurnOrder::after_round_at_once(const QStringList &models)
{
    qsizetype next = 0;
    while (next < models.size() && !_replies.value(models.at(next)).isEmpty())
        ++next;
    _session->lock()->next_model_index = next < models.size() ? next : 0;
}

void TurnOrder::begin_run()
{
    auto locked = _session->lock();
    _assistant_turns = count_assistant_messages(*locked);
    locked->completion_reason.clear();
    _tracker = RoundTracker::after(*locked);
    _completed_rounds = 0;
    _replies.clear();
    _previous.reset();
}

TurnPlan TurnOrder::take()
{
    return take_turn(*_session->lock(), _assistant_turns);
}

std::optional<RoundFigures> TurnOrder::add_reply(const QString &speaker, const QString &reply)
{
    {
        auto locked = _session->lock();
        locked->messages.append(Message(QStringLiteral("assistant"), reply, speaker));
        locked->touch();
    }
    ++_assistant_turns;
    _replies[speaker] = reply;
    return _tracker.add_reply(speaker, reply);
}

bool TurnOrder::round_ends() const
{
    // Meaningful only after take() or after_round_at_once() has moved the index on.
    return _session->lock()->next_model_index == 0;
}

std::optional<ClosedRound> TurnOrder::close_round(const QStringList &models)
{
    const bool complete = round_complete(models);
    std::optional<ClosedRound> closed;
    if (complete) {
        ++_completed_rounds;
        Round current;
        for (const QString &name : models)
            current.insert(name, _replies.value(name));
        // Takes the older round before _previous is overwritten. An incomplete round leaves
        // _previous alone, so the next complete one is paired with the last complete one.
        closed = ClosedRound{current, _previous};
        _previous = current;
    }
    _replies.clear();
    return closed;
}
