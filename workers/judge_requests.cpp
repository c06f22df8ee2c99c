#include "workers/judge_requests.h"

#include "core/session/conclusion.h"
#include "core/session/consensus.h"
#include "core/session/judge_brief.h"

JudgeRequests::JudgeRequests(ModelRequests &requests, SessionPtr session, std::function<bool()> stopping)
    : _requests(requests), _session(std::move(session)), _stopping(std::move(stopping))
{
}

ChatOptions JudgeRequests::_verdict_options(const QString &judge, const ChatMessages &messages)
{
    ChatOptions options{.format = verdict_format()};
    options.num_predict = VERDICT_TOKENS;
    // A model that can think thinks unless told not to, and a schema-bound answer after thinking
    // comes back broken on some models: the verdict asks for none.
    if (_requests.facts(judge).capabilities.contains(QLatin1String("thinking"))) options.think = false;
    // The judge's short question keeps the window the model has as a participant: another one
    // would reload it.
    options.num_ctx = _requests.context_window(judge, messages, false);
    return options;
}

JudgedRound JudgeRequests::_ask(const QString &judge, int round, const ChatMessages &messages)
{
    try {
        const ChatOptions options = _verdict_options(judge, messages);
        RequestStyle style;
        style.time_limit = _verdict_time;
        const ChatResult answer = _requests.request(judge, messages, options, style);
        if (_stopping()) return {};
        const bool cut_off = answer.figures && answer.figures->done_reason == QLatin1String("length");
        JudgedRound judged = read_judge_answer(judge, round, answer.reply, cut_off);
        judged.figures = answer.figures;
        return judged;
    } catch (const RequestTooLong &) {
        JudgedRound judged = read_judge_answer(judge, round, QString());
        judged.failure = QStringLiteral("its answer took longer than %1 s")
                             .arg(std::chrono::duration_cast<std::chrono::seconds>(_verdict_time).count());
        return judged;
    } catch (const std::exception &e) {
        // A judge that fails never fails the run: the round counts as going on.
        return judge_request_failed(judge, round, error_text(e));
    }
}

std::optional<ConsensusEvaluation> JudgeRequests::judge_round(int round, const QStringList &models)
{
    const QString judge = _policy.judge();
    emit judging_started(judge, round);
    emit status(judging_status(judge, round));
    const Session session = _session->snapshot();
    // The judge reads labels in an order of this round's own; asked twice, in the reverse order too.
    const QStringList order = judge_order(session.id, round, models);
    JudgedRound judged_round = with_names(_ask(judge, round, build_judge_messages(session, order)), order);
    if (_stopping()) return std::nullopt;
    if (session.judge_check) {
        QStringList reversed(order.crbegin(), order.crend());
        const JudgedRound second =
            with_names(_ask(judge, round, build_judge_messages(session, reversed)), reversed);
        if (_stopping()) return std::nullopt;
        judged_round = checked_twice(judged_round, second);
    }
    _last_order = order;
    emit judged(judged_round);
    if (_policy.record(judged_round)) emit judge_fallback(judge);
    if (judged_round.verdict && judged_round.verdict->is_terminal()) return judged_round.verdict;
    return std::nullopt;
}

bool JudgeRequests::conclude(const QString &judge)
{
    emit conclusion_started(judge);
    emit status(conclusion_status(judge));
    const ChatMessages messages = build_conclusion_messages(*_session->lock());
    ChatResult answer;
    try {
        ChatOptions options;
        options.num_ctx = _requests.context_window(judge, messages, false);
        answer = _requests.request(judge, messages, options, true);
    } catch (const std::exception &e) {
        if (!_stopping()) {
            emit conclusion_failed(judge, error_text(e));
            return false;
        }
    }
    // A conclusion cut short by Stop is no conclusion: nothing is kept.
    if (_stopping()) {
        emit status(QStringLiteral("Stopped"));
        return false;
    }
    if (answer.reply.isEmpty()) {
        emit conclusion_failed(judge, QStringLiteral("it answered nothing"));
        return false;
    }
    // The judge read labels: the conclusion says who they were in its last verdict.
    const Message message = conclusion_message(judge, answer.reply + labels_note(_last_order));
    {
        auto locked = _session->lock();
        locked->messages.append(message);
        locked->touch();
    }
    if (answer.figures) emit turn_figures(judge, *answer.figures);
    emit conclusion_finished(judge, message.content);
    return true;
}
