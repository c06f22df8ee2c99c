#include "workers/round_figures.h"

namespace {

// Walks a transcript, telling `closed` of every round that closes (with its number and
// replies) and `report` when a report follows a round's closing reply.
template <typename Closed, typename Report>
void walk_transcript(const Session &session, RoundTracker &tracker, Closed closed, Report report)
{
    bool just_closed = false;
    for (const Message &message : session.messages) {
        if (message.role == QLatin1String("report")) {
            if (just_closed) report(tracker.rounds());
            just_closed = false;
        } else if (message.role == QLatin1String("assistant") && message.model) {
            just_closed = closed(*message.model, message.content);
        }
    }
}

} // namespace

RoundTracker::RoundTracker(QStringList models) : _models(std::move(models)) {}

RoundTracker RoundTracker::after(const Session &session)
{
    RoundTracker tracker(session.selected_models);
    walk_transcript(
        session, tracker,
        [&](const QString &model, const QString &reply) { return tracker.count_reply(model, reply); },
        [](int) {});
    return tracker;
}

bool RoundTracker::count_reply(const QString &model, const QString &reply)
{
    if (!_models.contains(model)) return false;
    const QString trimmed = reply.trimmed();
    if (trimmed.isEmpty()) return false;
    _open.insert(model, trimmed);
    for (const QString &name : _models) {
        if (!_open.contains(name)) return false;
    }
    ++_rounds;
    _previous = std::move(_open);
    _open.clear();
    return true;
}

std::optional<RoundFigures> RoundTracker::add_reply(const QString &model, const QString &reply)
{
    const std::optional<Round> before = _previous;
    if (!count_reply(model, reply)) return std::nullopt;
    const RoundMeasures measures = measure_round(_models, *_previous, before);
    RoundFigures figures;
    figures.round = _rounds;
    figures.pair_similarity = measures.pair_similarity;
    if (before) figures.stability = measures.stability;
    figures.agreement_ratio = measures.agreement_ratio;
    figures.vetoed = measures.vetoed;
    figures.shared_tokens = measures.shared_tokens;
    return figures;
}

QList<RoundFigures> transcript_figures(const Session &session)
{
    RoundTracker tracker(session.selected_models);
    QList<RoundFigures> figures;
    walk_transcript(
        session, tracker,
        [&](const QString &model, const QString &reply) {
            auto closed = tracker.add_reply(model, reply);
            if (closed) figures.append(*closed);
            return closed.has_value();
        },
        [&](int round) { figures[round - 1].verdict = true; });
    return figures;
}

std::optional<int> verdict_round(const Session &session)
{
    RoundTracker tracker(session.selected_models);
    std::optional<int> verdict;
    walk_transcript(
        session, tracker,
        [&](const QString &model, const QString &reply) { return tracker.count_reply(model, reply); },
        [&](int round) { verdict = round; });
    return verdict;
}
