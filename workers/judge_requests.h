#pragma once

#include "core/session/shared_session.h"
#include "workers/judge.h"
#include "workers/model_request.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>

// The judge's part of a run: asks the judge model about a completed round and for the conclusion,
// through the same requests the turns make. What an answer means, and when the run stops trusting
// the judge, is decided in workers/judge. Used on the worker's thread; its signals are emitted there.
class JudgeRequests : public QObject
{
    Q_OBJECT

public:
    JudgeRequests(ModelRequests &requests, SessionPtr session, std::function<bool()> stopping);

    // A new run judged by this model (empty: the heuristic judges).
    void begin_run(const QString &judge)
    {
        _policy = JudgePolicy(judge);
        _last_order.clear();
    }
    const JudgePolicy &policy() const { return _policy; }

    // Asks the judge about the round of these models just completed; a terminal verdict, or none.
    std::optional<ConsensusEvaluation> judge_round(int round, const QStringList &models);
    // Asks the judge for the conclusion and stores it as the session's last message; whether it did.
    bool conclude(const QString &judge);
    // The most time a verdict may take once begun (VERDICT_SECONDS unless a test shortens it).
    void limit_verdict_time(std::chrono::milliseconds limit) { _verdict_time = limit; }

signals:
    void status(const QString &text);
    void judging_started(const QString &judge, int round);
    void judged(const JudgedRound &round);
    void judge_fallback(const QString &judge);
    void conclusion_started(const QString &judge);
    void conclusion_finished(const QString &judge, const QString &content);
    void conclusion_failed(const QString &judge, const QString &reason);
    void turn_figures(const QString &model, const TurnFigures &figures);

private:
    // Bounded in length and time, without thinking, in the window the judge already has.
    ChatOptions _verdict_options(const QString &judge, const ChatMessages &messages);
    // One verdict request; what it gave, or why it gave nothing. Empty when the run stopped.
    JudgedRound _ask(const QString &judge, int round, const ChatMessages &messages);

    ModelRequests &_requests;
    SessionPtr _session;
    std::function<bool()> _stopping;
    JudgePolicy _policy;
    QStringList _last_order; // the labels' order of the last judged round
    std::chrono::milliseconds _verdict_time{std::chrono::seconds(VERDICT_SECONDS)};
};
