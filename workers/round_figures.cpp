#include "workers/round_figures.h"

#include "core/session/conclusion.h"

#include <utility>

namespace {

// Walks a transcript, telling `closed` of every reply that may close a round (it answers whether
// it did) and `report` when a report follows a round's closing reply.
//
// Rounds close among the session's selection for the replies after the last reply of a model
// outside it. Before that reply (an earlier run with other models, or an imported transcript) the
// selection does not say who took part, so rounds follow the speakers' own rotation: the models
// of a cycle are learned as they speak until one speaks again, and a speaker outside the learned
// cycle starts a new one. At the change to the selection, the open round's replies carry over.
template <typename Closed, typename Report>
void walk_transcript(const Session &session, RoundTracker &tracker, Closed closed, Report report)
{
    const QStringList &selection = session.selected_models;
    qsizetype last_outsider = -1;
    for (qsizetype i = 0; i < session.messages.size(); ++i) {
        const Message &message = session.messages[i];
        if (message.role == QLatin1String("assistant") && message.model &&
            !message.content.trimmed().isEmpty() && !selection.contains(*message.model))
            last_outsider = i;
    }

    struct Reply
    {
        QString model;
        QString text;
    };
    bool learning = last_outsider >= 0;
    QStringList cycle;
    QList<Reply> pending;
    tracker.follow(learning ? QStringList() : selection);
    // The learned cycle becomes the rotation; its replies close its first round.
    // The pending replies are replayed under the given rotation.
    const auto follow_pending = [&](const QStringList &rotation) {
        tracker.follow(rotation);
        bool closed_now = false;
        for (const Reply &reply : std::as_const(pending))
            closed_now = closed(reply.model, reply.text);
        learning = false;
        cycle.clear();
        pending.clear();
        return closed_now;
    };
    const auto settle_cycle = [&] { return follow_pending(cycle); };

    // At the change to the selection the open round's replies carry over. It waits for the next
    // reply, so a report right after the last cycle can still close it.
    bool on_selection = !learning;
    const auto to_selection = [&] {
        if (on_selection) return false;
        on_selection = true;
        return follow_pending(selection);
    };

    bool just_closed = false;
    for (qsizetype i = 0; i < session.messages.size(); ++i) {
        const Message &message = session.messages[i];
        // The judge's conclusion follows the last round of any run, whatever ended it: no verdict.
        if (is_conclusion(message)) continue;
        if (message.role == QLatin1String("report")) {
            // A report ends a run after a complete round: a cycle still being learned is one.
            if (learning && cycle.size() >= 2) just_closed = settle_cycle();
            if (just_closed) report(tracker.rounds());
            just_closed = false;
        } else if (message.role == QLatin1String("assistant") && message.model) {
            const QString &model = *message.model;
            if (i > last_outsider) {
                to_selection();
                just_closed = closed(model, message.content);
            } else if (!learning && tracker.models().contains(model)) {
                just_closed = closed(model, message.content);
            } else if (message.content.trimmed().isEmpty()) {
                just_closed = false;
            } else if (!learning) {
                // A speaker outside the rotation: the model set changed.
                learning = true;
                cycle = {model};
                pending = {{model, message.content}};
                tracker.follow({});
                just_closed = false;
            } else if (cycle.contains(model)) {
                settle_cycle();
                just_closed = closed(model, message.content);
            } else {
                cycle.append(model);
                pending.append({model, message.content});
                just_closed = false;
            }
        }
    }
    // The worker carries on among the selection.
    to_selection();
}

} // namespace

RoundTracker::RoundTracker(QStringList models) : _models(std::move(models)) {}

void RoundTracker::follow(QStringList models)
{
    _models = std::move(models);
    _open.clear();
}

RoundTracker RoundTracker::after(const Session &session)
{
    RoundTracker tracker;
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
    RoundTracker tracker;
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
    RoundTracker tracker;
    std::optional<int> verdict;
    walk_transcript(
        session, tracker,
        [&](const QString &model, const QString &reply) { return tracker.count_reply(model, reply); },
        [&](int round) { verdict = round; });
    return verdict;
}
