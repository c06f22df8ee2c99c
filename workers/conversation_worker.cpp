#include "workers/conversation_worker.h"

#include "core/server/keep_alive_planner.h"
#include "core/session/conclusion.h"
#include "core/session/conversation.h"

#include <QDateTime>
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
    return ((index % count) + count) % count;
}

} // namespace

namespace {

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

ConversationWorker::ConversationWorker(std::shared_ptr<const OllamaClient> client, SessionPtr session)
    : ConversationWorker(
          std::make_shared<const ServerPool>(QList<std::shared_ptr<const OllamaClient>>{client}),
          std::move(session))
{
}

ConversationWorker::ConversationWorker(std::shared_ptr<const ServerPool> pool, SessionPtr session)
    : _pool(std::move(pool)), client(_pool->client(0)), session(std::move(session))
{
}

ConversationWorker::~ConversationWorker()
{
    // The thread uses this object until run() returns: never let it go while running.
    request_stop();
    wait();
}

void ConversationWorker::request_pause()
{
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
    std::lock_guard guard(_flow_mutex);
    _flow_changed.notify_all();
}

void ConversationWorker::limit_pending_tokens(int limit)
{
    std::lock_guard guard(_flow_mutex);
    _token_limit = limit;
}

void ConversationWorker::token_consumed()
{
    std::lock_guard guard(_flow_mutex);
    if (_pending_tokens > 0) --_pending_tokens;
    _flow_changed.notify_all();
}

void ConversationWorker::_wait_for_token_room()
{
    std::unique_lock lock(_flow_mutex);
    if (_token_limit <= 0) return;
    _flow_changed.wait(lock, [this] { return _pending_tokens < _token_limit || _stop; });
    ++_pending_tokens;
}

qint64 ConversationWorker::_context_window(const QString &model, const ChatMessages &messages, bool warn)
{
    const qint64 tokens = estimate_prompt_tokens(messages);
    // Short prompts fit every server's default window: no question to the server, no option sent.
    if (tokens <= SMALLEST_DEFAULT_CONTEXT) return 0;
    if (!_model_facts.contains(model)) {
        ModelFacts facts;
        try {
            facts = _client_for(model)->show_model(model, [this] { return _should_stop_stream(); });
        } catch (const std::exception &) {
            // An older server or an unknown model: the smallest window is assumed below.
        }
        if (_stop) return 0;
        _model_facts.insert(model, facts);
    }
    const ModelFacts &facts = _model_facts[model];
    const ContextWindow window = choose_context_window(tokens, facts.context_length, facts.num_ctx);
    if (warn && window.too_long && !_warned_context.contains(model)) {
        _warned_context.insert(model);
        emit context_too_long(model, tokens + REPLY_ROOM_TOKENS, facts.context_length);
    }
    return window.num_ctx;
}

std::shared_ptr<const OllamaClient> ConversationWorker::_client_for(const QString &model)
{
    return _pool->client(_placement.place(model));
}

ChatResult ConversationWorker::_stream_request(const QString &speaker, const ChatMessages &messages,
                                               ChatOptions options, bool show_pieces)
{
    const int server = _placement.place(speaker);
    options.num_ctx = _context_window(speaker, messages);
    const std::optional<qint64> stay = _stay_for_turn(speaker, server);
    if (stay) options.keep_alive = Json(*stay);
    QStringList chunks;
    bool thinking = false;
    bool waiting = true;
    ChatEvents events;
    events.should_stop = [this] { return _should_stop_stream(); };
    events.on_first_line = [&] {
        waiting = false;
        emit waiting_finished(speaker);
    };
    events.on_thinking = [&](const QString &) {
        if (thinking) return;
        thinking = true;
        emit thinking_started(speaker);
    };
    events.on_token = [&](const QString &piece) {
        if (thinking) {
            thinking = false;
            emit thinking_finished(speaker);
        }
        chunks.append(piece);
        if (!show_pieces) return;
        _wait_for_token_room();
        emit token(speaker, piece);
    };
    // Every started wait and thinking phase is finished, also when the call fails.
    const auto finish = [&] {
        if (waiting) emit waiting_finished(speaker);
        if (thinking) emit thinking_finished(speaker);
    };
    emit waiting_started(speaker);
    ChatResult result;
    try {
        result = _pool->client(server)->chat(speaker, messages, options, events);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (result.reply.isEmpty()) result.reply = chunks.join(QString());
    result.reply = result.reply.trimmed();
    _warmth[speaker].num_ctx = options.num_ctx;
    _stay_sent = stay.has_value();
    return result;
}

ChatResult ConversationWorker::_turn_with_failover(const QString &speaker, const ChatMessages &messages,
                                                   const QString &next)
{
    const auto started = Clock::now();
    Warmth &warmth = _warmth[speaker];
    if (warmth.last_end) warmth.gaps.append(seconds_between(*warmth.last_end, started));
    for (;;) {
        const int server = _placement.place(speaker);
        _load_ahead(server, next);
        QString reason;
        std::exception_ptr failure;
        try {
            // The participant's own temperature and thinking, as the session holds them for this turn.
            ChatOptions options;
            apply_participant(session->lock()->participants.value(speaker), options);
            ChatResult result = _stream_request(speaker, messages, options, true);
            _turn_seconds.append(seconds_between(started, Clock::now()));
            if (!_stop) _keep_warm(speaker, server, _stay_sent);
            _warmth[speaker].last_end = Clock::now();
            return result;
        } catch (const OllamaError &error) {
            reason = error.message();
            failure = std::current_exception();
        } catch (const HttpError &error) {
            reason = error.message();
            failure = std::current_exception();
        }
        // The server is gone, refused, or dropped the reply. Only a stop ends the run here;
        // otherwise the next server with the model takes the turn from its start.
        if (_stop) std::rethrow_exception(failure);
        const int other = _placement.move(speaker, server);
        if (other < 0) std::rethrow_exception(failure);
        emit moved(speaker, _pool->name(other), reason);
    }
}

double ConversationWorker::_longest_turn() const
{
    return _turn_seconds.isEmpty() ? 0.0 : *std::max_element(_turn_seconds.cbegin(), _turn_seconds.cend());
}

std::optional<qint64> ConversationWorker::_stay_for_turn(const QString &model, int server)
{
    // Until the server's own stay is known, the request is the usual one.
    if (!_server_stay.contains(server)) return std::nullopt;
    const Warmth &warmth = _warmth.value(model);
    // The gap after this turn: the other speakers' turns, as long as the longest seen.
    const double gap = keep_alive::predicted_gap(warmth.gaps, _longest_turn(), _speaker_count - 1);
    if (!keep_alive::needs_extension(_server_stay.value(server), gap)) return std::nullopt;
    return keep_alive::stay_seconds(warmth.gaps.isEmpty() ? QList<double>{gap} : warmth.gaps);
}

void ConversationWorker::_keep_warm(const QString &model, int server, bool stay_sent)
{
    if (_speaker_count < 2 || stay_sent) return;
    const auto stop = [this] { return _should_stop_stream(); };
    const std::shared_ptr<const OllamaClient> server_client = _pool->client(server);
    if (!_server_stay.contains(server)) {
        // Learned once a run from what the server says of the model just used: its stay from now.
        double stay = keep_alive::SERVER_DEFAULT_SECONDS;
        try {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (const LoadedModel &loaded : server_client->loaded_models(stop))
                if (loaded.name == model && loaded.expires_at.isValid())
                    stay = std::max<qint64>(0, now.msecsTo(loaded.expires_at)) / 1000.0;
        } catch (const std::exception &) {
            // An older server: its stay is taken to be the usual one.
        }
        _server_stay.insert(server, stay);
    }
    const Warmth &warmth = _warmth.value(model);
    const double turn = _turn_seconds.isEmpty() ? 0.0 : _turn_seconds.constLast();
    const double gap =
        keep_alive::predicted_gap(warmth.gaps, std::max(turn, _longest_turn()), _speaker_count - 1);
    if (!keep_alive::needs_extension(_server_stay.value(server), gap)) return;
    ChatOptions options{.num_ctx = warmth.num_ctx};
    options.keep_alive =
        Json(keep_alive::stay_seconds(warmth.gaps.isEmpty() ? QList<double>{gap} : warmth.gaps));
    try {
        server_client->load_model(model, options, stop);
    } catch (const std::exception &) {
        // Only a wish: the next turn loads the model again if it must.
    }
}

void ConversationWorker::_load_ahead(int speaker_server, const QString &next)
{
    if (_pool->size() < 2 || next.isEmpty()) return;
    const int server = _placement.place(next);
    const auto loading = _loading.constFind(server);
    const bool busy =
        loading != _loading.cend() && loading->wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!keep_alive::should_load_ahead(speaker_server, server, busy)) return;
    Warmth &warmth = _warmth[next];
    // The window its turn will ask for; another one would load it twice.
    if (warmth.num_ctx == 0)
        warmth.num_ctx = _context_window(next, build_messages(*session->lock(), next), false);
    ChatOptions options{.num_ctx = warmth.num_ctx};
    // It waits for the whole of the current turn before it speaks.
    if (_server_stay.contains(server) &&
        keep_alive::needs_extension(_server_stay.value(server), _longest_turn()))
        options.keep_alive = Json(
            keep_alive::stay_seconds(warmth.gaps.isEmpty() ? QList<double>{_longest_turn()} : warmth.gaps));
    const std::shared_ptr<const OllamaClient> target = _pool->client(server);
    _loading.insert(server, std::async(std::launch::async, [this, target, next, options] {
                                try {
                                    target->load_model(next, options, [this] { return _stop || _ending; });
                                } catch (const std::exception &) {
                                    // Its turn will try, and move on if the server is gone.
                                }
                            }).share());
}

void ConversationWorker::_wait_for_background()
{
    _ending = true;
    for (const auto &loading : std::as_const(_loading))
        loading.wait();
    _loading.clear();
}

bool ConversationWorker::_should_stop_stream() const
{
    return _stop;
}

std::optional<ConsensusEvaluation>
ConversationWorker::_evaluate_consensus(const QStringList &models, const Round &current_round,
                                        const std::optional<Round> &previous_round)
{
    const bool end_on_consensus = session->lock()->end_on_consensus;
    return evaluate_consensus(end_on_consensus, _completed_rounds, models, current_round, previous_round);
}

void ConversationWorker::_append_report(const ConsensusEvaluation &evaluation, const QStringList &models,
                                        qint64 assistant_turns)
{
    auto locked = session->lock();
    append_consensus_report(*locked, evaluation, models, assistant_turns);
}

std::optional<ConsensusEvaluation> ConversationWorker::_judge_round(int round)
{
    const QString judge = _judge.judge();
    emit judging_started(judge, round);
    emit status(judging_status(judge, round));
    const ChatMessages messages = build_consensus_messages(*session->lock());
    JudgedRound judged_round;
    try {
        const ChatResult answer = _stream_request(judge, messages, {.format = verdict_format()}, false);
        if (_stop) return std::nullopt;
        judged_round = read_judge_answer(judge, round, answer.reply);
        judged_round.figures = answer.figures;
    } catch (const std::exception &e) {
        if (_stop) return std::nullopt;
        // A judge that fails never fails the run: the round counts as going on.
        judged_round = judge_request_failed(judge, round, error_text(e));
    }
    emit judged(judged_round);
    if (_judge.record(judged_round)) emit judge_fallback(judge);
    if (judged_round.verdict && judged_round.verdict->is_terminal()) return judged_round.verdict;
    return std::nullopt;
}

void ConversationWorker::_conclude(const QString &judge)
{
    emit conclusion_started(judge);
    emit status(conclusion_status(judge));
    const ChatMessages messages = build_conclusion_messages(*session->lock());
    ChatResult answer;
    try {
        answer = _stream_request(judge, messages, {}, true);
    } catch (const std::exception &e) {
        if (!_stop) {
            emit conclusion_failed(judge, error_text(e));
            return;
        }
    }
    // A conclusion cut short by Stop is no conclusion: nothing is kept.
    if (_stop) {
        emit status(QStringLiteral("Stopped"));
        return;
    }
    if (answer.reply.isEmpty()) {
        emit conclusion_failed(judge, QStringLiteral("it answered nothing"));
        return;
    }
    const Message message = conclusion_message(judge, answer.reply);
    {
        auto locked = session->lock();
        locked->messages.append(message);
        locked->touch();
    }
    if (answer.figures) emit turn_figures(judge, *answer.figures);
    emit conclusion_finished(judge, message.content);
}

void ConversationWorker::run()
{
    try {
        _loop();
    } catch (const std::exception &e) {
        emit error(error_text(e));
    } catch (...) {
        emit error(QStringLiteral("The conversation failed for an unknown reason."));
    }
    _wait_for_background();
    emit completed();
}

// Signals are never emitted while the session lock is held: a receiver connected directly
// may read the session itself.
void ConversationWorker::_loop()
{
    _warmth.clear();
    _server_stay.clear();
    _turn_seconds.clear();
    _ending = false;
    // Where each model is, asked of every server at once; one server needs no question.
    _placement =
        ModelPlacement(_pool->size() > 1 ? _pool->survey(false, [this] { return _should_stop_stream(); })
                                         : QList<ServerSurvey>());
    if (!_conclude_judge.isEmpty()) {
        _conclude(_conclude_judge);
        return;
    }
    qint64 assistant_turns = 0;
    {
        auto locked = session->lock();
        _judge = JudgePolicy(locked->judge);
        assistant_turns = count_assistant_messages(*locked);
        locked->completion_reason.clear();
        _round_tracker = RoundTracker::after(*locked);
    }
    _completed_rounds = 0;
    _round_responses.clear();
    _previous_round.reset();
    _model_facts.clear();
    _warned_context.clear();
    // A run that a model judges ends with its conclusion, unless Stop or a failure ended it.
    bool conclude = false;

    while (!_stop) {
        while (_pause && !_stop) {
            emit status(QStringLiteral("Paused"));
            msleep(100);
        }
        if (_stop) break;

        QStringList models;
        QString speaker;
        QString next;
        ChatMessages messages;
        bool limit_reached = false;
        {
            auto locked = session->lock();
            models = locked->selected_models;
            if (!models.isEmpty()) {
                limit_reached = !locked->unlimited && assistant_turns >= locked->max_turns;
                if (!limit_reached) {
                    const qint64 idx = wrap_index(locked->next_model_index, models.size());
                    speaker = models.at(idx);
                    locked->next_model_index = (idx + 1) % models.size();
                    // Nobody follows the last turn the limit allows.
                    if (locked->unlimited || assistant_turns + 1 < locked->max_turns)
                        next = models.at((idx + 1) % models.size());
                }
            }
        }
        if (models.isEmpty()) {
            emit error(QStringLiteral("No models selected."));
            break;
        }
        if (limit_reached) {
            emit status(QStringLiteral("Maximum turns reached"));
            conclude = true;
            break;
        }

        emit turn_started(speaker);
        emit status(QStringLiteral("Generating with %1").arg(speaker));
        messages = build_messages(*session->lock(), speaker);

        _speaker_count = int(QSet<QString>(models.cbegin(), models.cend()).size());
        const ChatResult turn = _turn_with_failover(speaker, messages, next == speaker ? QString() : next);
        const QString &reply = turn.reply;

        if (!reply.isEmpty()) {
            {
                auto locked = session->lock();
                locked->messages.append(Message(QStringLiteral("assistant"), reply, speaker));
                locked->touch();
            }
            ++assistant_turns;
            _round_responses[speaker] = reply;
            const std::optional<RoundFigures> figures = _round_tracker.add_reply(speaker, reply);
            emit turn_finished(speaker, reply);
            if (figures) emit round_measured(*figures);
        }
        if (turn.figures) emit turn_figures(speaker, *turn.figures);

        if (_stop) {
            emit status(QStringLiteral("Stopped"));
            break;
        }
        if (_pause) emit status(QStringLiteral("Paused"));

        if (session->lock()->next_model_index != 0) continue;
        const bool complete = std::all_of(models.cbegin(), models.cend(), [this](const QString &name) {
            return !_round_responses.value(name).isEmpty();
        });
        if (complete) {
            ++_completed_rounds;
            Round current_round;
            for (const QString &name : models)
                current_round.insert(name, _round_responses.value(name));
            std::optional<ConsensusEvaluation> verdict;
            const bool end_on_consensus = session->lock()->end_on_consensus;
            if (_judge.active() && judges_round(end_on_consensus, models.size(), _completed_rounds)) {
                verdict = _judge_round(_round_tracker.rounds());
                if (_stop) {
                    emit status(QStringLiteral("Stopped"));
                    break;
                }
                if (verdict) verdict = report_evaluation(*verdict, _judge.judge());
            } else {
                verdict = _evaluate_consensus(models, current_round, _previous_round);
            }
            if (verdict) {
                _append_report(*verdict, models, assistant_turns);
                emit status(concluded_status(verdict->status));
                conclude = true;
                break;
            }
            _previous_round = current_round;
        } else {
            emit status(QStringLiteral("Round incomplete — consensus check deferred"));
        }
        _round_responses.clear();
    }
    if (conclude && !_judge.judge().isEmpty() && !_stop) _conclude(_judge.judge());
}
