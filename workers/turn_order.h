#pragma once

#include "core/session/shared_session.h"
#include "workers/consensus_detection.h"
#include "workers/round_figures.h"

#include <QString>
#include <QStringList>
#include <optional>

// Whose turn it is, and the rounds the turns make. Every turn follows the one before it in speaking
// order, from the session's next_model_index; a round ends when the order comes back to its first
// model and is complete when every model of the order replied in it.

// The turn taken from a session.
struct TurnPlan
{
    QStringList models; // the speaking order when the turn was taken; empty: no models selected
    QString speaker;    // empty when no turn was taken
    // Who speaks after this turn, to be loaded meanwhile; empty when nobody else follows (the last
    // turn the limit allows, or a speaker that speaks again itself).
    QString next;
    bool limit_reached = false;

    bool operator==(const TurnPlan &) const = default;
};

// The next turn of a session that already holds `assistant_turns` replies: the model at
// next_model_index (read modulo the order, so any stored index names a model), which moves on by one.
TurnPlan take_turn(Session &session, qint64 assistant_turns);

// A round whose participants answer at once, from the transcript as it stood before the round.
struct RoundPlan
{
    QStringList models; // the speaking order; empty: no models selected
    QStringList askers; // those still to answer in this round, in speaking order (the limit allows)
    Session base;       // the session they answer from: without the round's answers so far
    bool limit_reached = false;
};

// Whether the round under way runs at once: every round with simultaneous rounds, the session's
// first round with an independent first round.
bool round_runs_at_once(const QString &rounds, int complete_rounds);

// The status line while a round runs at once: "Round 2: 1 of 3 answers in…".
QString round_status(int round, int answered, int participants);

// A round that ended with a reply of every model, with the complete round before it in this run.
struct ClosedRound
{
    Round replies;
    std::optional<Round> previous;
};

// The turns of one run over a shared session: takes each turn, keeps its reply in the session and
// in the round under way, and closes the rounds.
class TurnOrder
{
public:
    explicit TurnOrder(SessionPtr session) : _session(std::move(session)) {}

    // A new run: the session's replies so far count toward the turn limit and its rounds toward
    // the figures' numbering; the run's own rounds start from none. Clears the session's reason of
    // completion.
    void begin_run();
    TurnPlan take();
    // Whether the round under way runs at once.
    bool at_once() const;
    // The round at once under way: who answers, from what. Its answers so far count as this run's.
    RoundPlan plan_at_once();
    // After the answers of a round at once are stored: the next turn is the first participant
    // without an answer in the round, or the first of the order when the round is complete.
    void after_round_at_once(const QStringList &models);
    // Every model has replied in the round under way.
    bool round_complete(const QStringList &models) const;
    // Stores a non-empty reply as the speaker's message; the figures of the round it closes.
    std::optional<RoundFigures> add_reply(const QString &speaker, const QString &reply);
    // The turn just taken was the last of the speaking order.
    bool round_ends() const;
    // Ends the round under way: the round when every model replied in it (it then counts as
    // completed), none when a model gave no reply. The next round starts empty either way.
    std::optional<ClosedRound> close_round(const QStringList &models);

    qint64 assistant_turns() const { return _assistant_turns; }
    int completed_rounds() const { return _completed_rounds; }
    // The rounds the figures have counted, the session's earlier ones included.
    int measured_rounds() const { return _tracker.rounds(); }

private:
    SessionPtr _session;
    qint64 _assistant_turns = 0;
    int _completed_rounds = 0;
    Round _replies;
    std::optional<Round> _previous;
    RoundTracker _tracker;
};
