#pragma once

#include "core/session/models.h"
#include "workers/consensus_detection.h"

#include <QList>
#include <QMetaType>
#include <QStringList>
#include <optional>

// The heuristic's figures of one complete round, for drawing how a debate converges.
struct RoundFigures
{
    // 1 for the first complete round of the session.
    int round = 0;
    double pair_similarity = 0.0;
    // None for the first round: there is nothing to compare with.
    std::optional<double> stability;
    double agreement_ratio = 0.0;
    bool vetoed = false;
    int shared_tokens = 0;
    // The consensus verdict was given on this round.
    bool verdict = false;

    bool operator==(const RoundFigures &) const = default;
};
Q_DECLARE_METATYPE(RoundFigures)

// Closes rounds as replies arrive: a round closes when every model has replied since the last
// close (the latest reply of each model counts), replies of other models and blank replies are
// not counted, as a blank reply is never a turn's answer.
class RoundTracker
{
public:
    explicit RoundTracker(QStringList models = {});
    // Carries on from the rounds of a transcript, without computing their figures.
    static RoundTracker after(const Session &session);

    // Counts the reply; when it closes a round, that round's figures.
    std::optional<RoundFigures> add_reply(const QString &model, const QString &reply);
    // Counts the reply without computing figures; true when it closed a round.
    bool count_reply(const QString &model, const QString &reply);
    // Rounds close among other models from now on: the open round starts afresh, the count and
    // the last round (for the next stability) stay.
    void follow(QStringList models);

    const QStringList &models() const { return _models; }
    int rounds() const { return _rounds; }
    // The replies of the round not closed yet, by model.
    const Round &open_round() const { return _open; }

private:
    QStringList _models;
    Round _open;
    std::optional<Round> _previous;
    int _rounds = 0;
};

// The figures of every complete round of a session's transcript ("assistant" messages in order,
// rounds closed among its selected models, and among the speakers' own rotation before the last
// reply of a model outside the selection); a report right after a round's closing reply marks
// that round as the verdict's.
QList<RoundFigures> transcript_figures(const Session &session);

// The verdict's round in a session's transcript, if a report follows a round's closing reply.
std::optional<int> verdict_round(const Session &session);
