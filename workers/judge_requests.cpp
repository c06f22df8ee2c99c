#include "workers/judge_requests.h"

#include "core/session/conclusion.h"
#include "core/session/consensus.h"

JudgeRequests::JudgeRequests(ModelRequests &requests, SessionPtr session, std::function<bool()> stopping)
    : _requests(requests), _session(std::move(session)), _stopping(std::move(stopping))
{
}

std::optional<ConsensusEvaluation> JudgeRequests::judge_round(int round)
{
    const QString judge = _policy.judge();
    emit judging_started(judge, round);
    emit status(judging_status(judge, round));
    const ChatMessages messages = build_consensus_messages(*_session->lock());
    JudgedRound judged_round;
    try {
        const ChatResult answer = _requests.stream(judge, messages, {.format = verdict_format()}, false);
        if (_stopping()) return std::nullopt;
        judged_round = read_judge_answer(judge, round, answer.reply);
        judged_round.figures = answer.figures;
    } catch (const std::exception &e) {
        if (_stopping()) return std::nullopt;
        // A judge that fails never fails the run: the round counts as going on.
        judged_round = judge_request_failed(judge, round, error_text(e));
    }
    emit judged(judged_round);
    if (_policy.record(judged_round)) emit judge_fallback(judge);
    if (judged_round.verdict && judged_round.verdict->is_terminal()) return judged_round.verdict;
    return std::nullopt;
}

void JudgeRequests::conclude(const QString &judge)
{
    emit conclusion_started(judge);
    emit status(conclusion_status(judge));
    const ChatMessages messages = build_conclusion_messages(*_session->lock());
    ChatResult answer;
    try {
        answer = _requests.stream(judge, messages, {}, true);
    } catch (const std::exception &e) {
        if (!_stopping()) {
            emit conclusion_failed(judge, error_text(e));
            return;
        }
    }
    // A conclusion cut short by Stop is no conclusion: nothing is kept.
    if (_stopping()) {
        emit status(QStringLiteral("Stopped"));
        return;
    }
    if (answer.reply.isEmpty()) {
        emit conclusion_failed(judge, QStringLiteral("it answered nothing"));
        return;
    }
    const Message message = conclusion_message(judge, answer.reply);
    {
        auto locked = _session->lock();
        locked->messages.append(message);
        locked->touch();
    }
    if (answer.figures) emit turn_figures(judge, *answer.figures);
    emit conclusion_finished(judge, message.content);
}
