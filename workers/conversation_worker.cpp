#include "workers/conversation_worker.h"

#include "core/conversation.h"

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

ConversationWorker::ConversationWorker(std::shared_ptr<const OllamaClient> client, SessionPtr session)
    : client(std::move(client)), session(std::move(session))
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

qint64 ConversationWorker::_context_window(const QString &model, const ChatMessages &messages)
{
    const qint64 tokens = estimate_prompt_tokens(messages);
    // Short prompts fit every server's default window: no question to the server, no option sent.
    if (tokens <= SMALLEST_DEFAULT_CONTEXT) return 0;
    if (!_model_facts.contains(model)) {
        ModelFacts facts;
        try {
            facts = client->show_model(model, [this] { return _should_stop_stream(); });
        } catch (const std::exception &) {
            // An older server or an unknown model: the smallest window is assumed below.
        }
        if (_stop) return 0;
        _model_facts.insert(model, facts);
    }
    const ModelFacts &facts = _model_facts[model];
    const ContextWindow window = choose_context_window(tokens, facts.context_length, facts.num_ctx);
    if (window.too_long && !_warned_context.contains(model)) {
        _warned_context.insert(model);
        emit context_too_long(model, tokens + REPLY_ROOM_TOKENS, facts.context_length);
    }
    return window.num_ctx;
}

ChatResult ConversationWorker::_stream_turn(const QString &speaker, const ChatMessages &messages)
{
    ChatOptions options{.num_ctx = _context_window(speaker, messages)};
    // The participant's own temperature and thinking, as the session holds them for this turn.
    apply_participant(session->lock()->participants.value(speaker), options);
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
        result = client->chat(speaker, messages, options, events);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (result.reply.isEmpty()) result.reply = chunks.join(QString());
    result.reply = result.reply.trimmed();
    return result;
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

void ConversationWorker::run()
{
    try {
        _loop();
    } catch (const std::exception &e) {
        emit error(error_text(e));
    } catch (...) {
        emit error(QStringLiteral("The conversation failed for an unknown reason."));
    }
    emit completed();
}

// Signals are never emitted while the session lock is held: a receiver connected directly
// may read the session itself.
void ConversationWorker::_loop()
{
    qint64 assistant_turns = 0;
    {
        auto locked = session->lock();
        assistant_turns = count_assistant_messages(*locked);
        locked->completion_reason.clear();
        _round_tracker = RoundTracker::after(*locked);
    }
    _completed_rounds = 0;
    _round_responses.clear();
    _previous_round.reset();
    _model_facts.clear();
    _warned_context.clear();

    while (!_stop) {
        while (_pause && !_stop) {
            emit status(QStringLiteral("Paused"));
            msleep(100);
        }
        if (_stop) break;

        QStringList models;
        QString speaker;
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
                }
            }
        }
        if (models.isEmpty()) {
            emit error(QStringLiteral("No models selected."));
            break;
        }
        if (limit_reached) {
            emit status(QStringLiteral("Maximum turns reached"));
            break;
        }

        emit turn_started(speaker);
        emit status(QStringLiteral("Generating with %1").arg(speaker));
        messages = build_messages(*session->lock(), speaker);

        const ChatResult turn = _stream_turn(speaker, messages);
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
            if (auto verdict = _evaluate_consensus(models, current_round, _previous_round)) {
                _append_report(*verdict, models, assistant_turns);
                emit status(QStringLiteral("Conversation concluded by consensus"));
                break;
            }
            _previous_round = current_round;
        } else {
            emit status(QStringLiteral("Round incomplete — consensus check deferred"));
        }
        _round_responses.clear();
    }
}
