/*
 * Drives a whole conversation on a worker thread: run() wraps _loop(), which repeatedly takes
 * either a single turn or a whole round from the turn order, gets the replies, and checks each
 * closed round for a verdict by judge model or heuristic. The loop ends on a verdict, the turn
 * limit, Stop or a failure, and the first two may be followed by a conclusion from the judge.
 * Other threads steer it through the atomic _pause and _stop flags, while the session is shared
 * under its lock. Results leave as signals, mostly relayed from the member parts.
 */
#include "workers/conversation_worker.h"

#include "core/session/conversation.h"

// Wraps the client in a pool of one, so a single server takes the same path as several.
ConversationWorker::ConversationWorker(std::shared_ptr<const OllamaClient> client, SessionPtr session)
    : ConversationWorker(
          std::make_shared<const ServerPool>(QList<std::shared_ptr<const OllamaClient>>{client}),
          std::move(session))
{
}

// Members initialize in declaration order, and this list relies on it: _pool comes first because
// the parameter has been moved from once it is set, and _flow and _stop exist before the parts
// that refer to them. The parameter session hides the member and is also moved from, hence
// this->session for the parts.
ConversationWorker::ConversationWorker(std::shared_ptr<const ServerPool> pool, SessionPtr session)
    : _pool(std::move(pool)), client(_pool->client(0)), session(std::move(session)),
      _warmth(_pool, [this] { return _should_stop_stream(); }),
      _requests(_pool, this->session, _warmth, _flow, [this] { return _should_stop_stream(); }),
      _judging(_requests, this->session, [this] { return _should_stop_stream(); }), _turns(this->session),
      _at_once(_requests, [this] { return _should_stop_stream(); })
{
    // The parts emit on the worker's thread, and so do these signals of the worker, as the parts
    // were one with it.
    const auto forward = [this](auto *part, auto part_signal, auto worker_signal) {
        // This object lives in the thread that created it, not in the one run() uses, so Qt's
        // automatic connection would queue each relay through the creator's event loop.
        connect(part, part_signal, this, worker_signal, Qt::DirectConnection);
    };
    forward(&_requests, &ModelRequests::token, &ConversationWorker::token);
    forward(&_requests, &ModelRequests::waiting_started, &ConversationWorker::waiting_started);
    forward(&_requests, &ModelRequests::waiting_finished, &ConversationWorker::waiting_finished);
    forward(&_requests, &ModelRequests::thinking_started, &ConversationWorker::thinking_started);
    forward(&_requests, &ModelRequests::thinking_finished, &ConversationWorker::thinking_finished);
    forward(&_requests, &ModelRequests::context_too_long, &ConversationWorker::context_too_long);
    forward(&_requests, &ModelRequests::moved, &ConversationWorker::moved);
    forward(&_judging, &JudgeRequests::status, &ConversationWorker::status);
    forward(&_judging, &JudgeRequests::judging_started, &ConversationWorker::judging_started);
    forward(&_judging, &JudgeRequests::judged, &ConversationWorker::judged);
    forward(&_judging, &JudgeRequests::judge_fallback, &ConversationWorker::judge_fallback);
    forward(&_judging, &JudgeRequests::conclusion_started, &ConversationWorker::conclusion_started);
    forward(&_judging, &JudgeRequests::conclusion_finished, &ConversationWorker::conclusion_finished);
    forward(&_judging, &JudgeRequests::conclusion_failed, &ConversationWorker::conclusion_failed);
    forward(&_judging, &JudgeRequests::turn_figures, &ConversationWorker::turn_figures);
    connect(
        &_at_once, &RoundAtOnce::progress, this,
        [this](const QString &model, AnswerState state, qint64 pieces) {
            emit answer_progress(model, int(state), pieces);
        },
        Qt::DirectConnection);
}

ConversationWorker::~ConversationWorker()
{
    // The thread uses this object until run() returns: never let it go while running.
    request_stop();
    wait();
}

void ConversationWorker::request_pause()
{
    // Takes effect between turns or rounds only: the stream condition looks at _stop alone, so a
    // reply under way is finished first.
    _pause = true;
}

void ConversationWorker::request_resume()
{
    _pause = false;
}

void ConversationWorker::request_stop()
{
    // Stop first, then clear the pause, so a paused worker wakes up into the stop.
    _stop = true;
    _pause = false;
    // Must follow the setting of _stop, so that a wait for room woken here finds its stop
    // condition true.
    _flow.wake();
}

void ConversationWorker::limit_pending_tokens(int limit)
{
    _flow.set_limit(limit);
}

void ConversationWorker::token_consumed()
{
    _flow.consumed();
}

bool ConversationWorker::_should_stop_stream() const
{
    return _stop;
}

std::optional<ConsensusEvaluation>
ConversationWorker::_evaluate_consensus(const QStringList &models, const Round &current_round,
                                        const std::optional<Round> &previous_round)
{
    // The temporary lock ends with this statement, before _turns, which holds the same session, is
    // asked anything.
    const bool end_on_consensus = session->lock()->end_on_consensus;
    return evaluate_consensus(end_on_consensus, _turns.completed_rounds(), models, current_round,
                              previous_round);
}

void ConversationWorker::_append_report(const ConsensusEvaluation &evaluation, const QStringList &models,
                                        qint64 assistant_turns)
{
    // One lock spans the whole append, so no other thread sees the report message without its
    // completion reason.
    auto locked = session->lock();
    append_consensus_report(*locked, evaluation, models, assistant_turns);
}

bool ConversationWorker::_model_judges(const QStringList &models) const
{
    const bool end_on_consensus = session->lock()->end_on_consensus;
    // Asked anew for each round, so a policy that becomes inactive during the run leaves the
    // following rounds to the heuristic.
    return _judging.policy().active() &&
           judges_round(end_on_consensus, models.size(), _turns.completed_rounds());
}

bool ConversationWorker::_round_at_once(const RoundPlan &plan)
{
    const int round = _turns.measured_rounds() + 1;
    QHash<QString, ChatMessages> prompts;
    // Every prompt is built from the same base before any request goes out, so no participant sees
    // an answer given in this batch.
    for (const QString &model : plan.askers)
        prompts.insert(model, build_messages(plan.base, model));
    // With 4 models and 3 askers the count starts at 1, and the last completed answer brings it to
    // 4.
    const int participants = int(plan.models.size());
    // Answers in, in any order: those given before this run and every one that completes now.
    std::atomic<int> answered = participants - int(plan.askers.size());
    const QMetaObject::Connection counting = connect(
        &_at_once, &RoundAtOnce::progress, this,
        [&](const QString &, AnswerState state, qint64) {
            // Progress arrives from several threads; the atomic increment gives each finished
            // answer its own number.
            if (state == AnswerState::Done) emit status(round_status(round, ++answered, participants));
        },
        Qt::DirectConnection);
    emit round_started(plan.askers, round);
    emit status(round_status(round, answered, participants));
    QString failure;
    _at_once.run(plan.askers, prompts, [&](const QString &model, const RoundAnswer &answer) {
        // Complete answers are kept, in speaking order; a partial one (cut by Stop) never.
        if (!answer.complete) {
            // Only the first failure in speaking order is kept, and it is reported after the
            // round, so the other models' complete answers are still stored.
            if (!answer.failure.isEmpty() && failure.isEmpty()) failure = answer.failure;
            return;
        }
        emit turn_started(model);
        // The whole answer goes out as one token and needs room like a streamed piece. Stop ends
        // the wait but not this callback, so a complete answer is stored even then.
        _flow.wait_for_room([this] { return _should_stop_stream(); });
        emit token(model, answer.result.reply);
        const std::optional<RoundFigures> figures = _turns.add_reply(model, answer.result.reply);
        emit turn_finished(model, answer.result.reply);
        if (figures) emit round_measured(*figures);
        if (answer.result.figures) emit turn_figures(model, *answer.result.figures);
    });
    // The counting lambda refers to locals of this call, so it must be disconnected before they go
    // out of scope.
    disconnect(counting);
    _turns.after_round_at_once(plan.models);
    emit round_ended();
    // Checked before the failure, so a round that was stopped reports no error even if a request
    // failed too.
    if (_stop) {
        emit status(QStringLiteral("Stopped"));
        return false;
    }
    if (!failure.isEmpty()) {
        emit error(failure);
        return false;
    }
    // Only announces the pause; the waiting happens in _loop(), after this round has had its
    // consensus check.
    if (_pause) emit status(QStringLiteral("Paused"));
    return true;
}

void ConversationWorker::run()
{
    // An exception must not leave run(), since that would end the whole program.
    try {
        _loop();
    } catch (const std::exception &e) {
        emit error(error_text(e));
    } catch (...) {
        emit error(QStringLiteral("The conversation failed for an unknown reason."));
    }
    // Background warming is over before completed goes out, and completed follows every way a run
    // can end, errors included.
    _warmth.wait_for_background();
    emit completed();
}

// Signals are never emitted while the session lock is held: a receiver connected directly
// may read the session itself.
void ConversationWorker::_loop()
{
    _warmth.reset();
    // Where each model is, asked of every server at once; one server needs no question.
    _requests.begin_run(ModelPlacement(_pool->size() > 1
                                           ? _pool->survey(false, [this] { return _should_stop_stream(); })
                                           : QList<ServerSurvey>()));
    if (!_conclude_judge.isEmpty()) {
        if (_judging.conclude(_conclude_judge)) emit status(with_conclusion(QString(), _conclude_judge));
        return;
    }
    _judging.begin_run(session->lock()->judge);
    _turns.begin_run();
    // A run that a model judges ends with its conclusion, unless Stop or a failure ended it.
    bool conclude = false;
    QString outcome; // the status the run ended with, which the conclusion's status keeps

    while (!_stop) {
        // Polls every 100 ms and repeats the status each time; a stop ends the wait at the next
        // check.
        while (_pause && !_stop) {
            emit status(QStringLiteral("Paused"));
            msleep(100);
        }
        if (_stop) break;

        // The next round at once, or the next turn.
        std::optional<RoundPlan> plan;
        std::optional<TurnPlan> turn;
        if (_turns.at_once())
            plan = _turns.plan_at_once();
        else
            turn = _turns.take();
        // Exactly one of plan and turn is set, so the one not tested here is safe to dereference.
        const QStringList models = plan ? plan->models : turn->models;
        if (models.isEmpty()) {
            emit error(QStringLiteral("No models selected."));
            break;
        }
        if (plan ? plan->limit_reached : turn->limit_reached) {
            outcome = QStringLiteral("Maximum turns reached");
            emit status(outcome);
            conclude = true;
            break;
        }
        if (plan) {
            if (!_round_at_once(*plan)) break;
            // The turn limit may leave the round short; the next run finishes it first.
            if (!_turns.round_complete(models)) continue;
        } else {
            emit turn_started(turn->speaker);
            emit status(QStringLiteral("Generating with %1").arg(turn->speaker));
            // The lock covers only the building of the messages, so the session stays available to
            // other threads while the reply streams.
            const ChatMessages messages = build_messages(*session->lock(), turn->speaker);

            // Counts distinct names: a speaking order of A, B, A gives 2.
            _warmth.set_speakers(int(QSet<QString>(turn->models.cbegin(), turn->models.cend()).size()));
            const ChatResult result = _requests.turn(turn->speaker, messages, turn->next);
            // An empty reply is neither stored nor followed by turn_finished. _stop is not
            // consulted yet, so text returned by a stopped turn is kept, unlike a partial answer
            // of a round at once.
            if (!result.reply.isEmpty()) {
                const std::optional<RoundFigures> figures = _turns.add_reply(turn->speaker, result.reply);
                emit turn_finished(turn->speaker, result.reply);
                if (figures) emit round_measured(*figures);
            }
            if (result.figures) emit turn_figures(turn->speaker, *result.figures);

            if (_stop) {
                emit status(QStringLiteral("Stopped"));
                break;
            }
            if (_pause) emit status(QStringLiteral("Paused"));

            if (!_turns.round_ends()) continue;
        }
        const std::optional<ClosedRound> round = _turns.close_round(models);
        if (!round) {
            emit status(QStringLiteral("Round incomplete — consensus check deferred"));
            continue;
        }
        std::optional<ConsensusEvaluation> verdict;
        if (_model_judges(models)) {
            // Without a verdict the conversation simply goes on; the heuristic is not asked about
            // the same round.
            verdict = _judging.judge_round(_turns.measured_rounds(), models);
            // A stop during judging discards the verdict, so no report is appended.
            if (_stop) {
                emit status(QStringLiteral("Stopped"));
                break;
            }
            if (verdict) verdict = report_evaluation(*verdict, _judging.policy().judge());
        } else {
            verdict = _evaluate_consensus(models, round->replies, round->previous);
        }
        if (verdict) {
            // Stored before the status is emitted, so a receiver reacting to the status finds the
            // report in the session.
            _append_report(*verdict, models, _turns.assistant_turns());
            outcome = concluded_status(verdict->status);
            emit status(outcome);
            conclude = true;
            break;
        }
    }
    // Reached on every exit from the loop, but conclude is set only by the turn limit or a
    // verdict. If the conclusion fails, the status already emitted for the outcome stands.
    const QString judge = _judging.policy().judge();
    if (conclude && !judge.isEmpty() && !_stop && _judging.conclude(judge))
        emit status(with_conclusion(outcome, judge));
}
