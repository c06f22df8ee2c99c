#include "workers/model_request.h"

#include "core/session/conversation.h"

ModelRequests::ModelRequests(std::shared_ptr<const ServerPool> pool, SessionPtr session, KeepWarm &warmth,
                             TokenFlow &flow, std::function<bool()> stopping)
    : _pool(std::move(pool)), _session(std::move(session)), _warmth(warmth), _flow(flow),
      _stopping(std::move(stopping))
{
}

void ModelRequests::begin_run(ModelPlacement placement)
{
    _placement = std::move(placement);
    _model_facts.clear();
    _warned_context.clear();
}

qint64 ModelRequests::context_window(const QString &model, const ChatMessages &messages, bool warn)
{
    const qint64 tokens = estimate_prompt_tokens(messages);
    // Short prompts fit every server's default window: no question to the server, no option sent.
    if (tokens <= SMALLEST_DEFAULT_CONTEXT) return 0;
    if (!_model_facts.contains(model)) {
        ModelFacts facts;
        try {
            facts = _client_for(model)->show_model(model, _stopping);
        } catch (const std::exception &) {
            // An older server or an unknown model: the smallest window is assumed below.
        }
        if (_stopping()) return 0;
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

std::shared_ptr<const OllamaClient> ModelRequests::_client_for(const QString &model)
{
    return _pool->client(_placement.place(model));
}

ChatResult ModelRequests::stream(const QString &model, const ChatMessages &messages, ChatOptions options,
                                 bool show_pieces)
{
    const int server = _placement.place(model);
    options.num_ctx = context_window(model, messages);
    const std::optional<qint64> stay = _warmth.stay_for_turn(model, server);
    if (stay) options.keep_alive = Json(*stay);
    QStringList chunks;
    bool thinking = false;
    bool waiting = true;
    ChatEvents events;
    events.should_stop = _stopping;
    events.on_first_line = [&] {
        waiting = false;
        emit waiting_finished(model);
    };
    events.on_thinking = [&](const QString &) {
        if (thinking) return;
        thinking = true;
        emit thinking_started(model);
    };
    events.on_token = [&](const QString &piece) {
        if (thinking) {
            thinking = false;
            emit thinking_finished(model);
        }
        chunks.append(piece);
        if (!show_pieces) return;
        _flow.wait_for_room(_stopping);
        emit token(model, piece);
    };
    // Every started wait and thinking phase is finished, also when the call fails.
    const auto finish = [&] {
        if (waiting) emit waiting_finished(model);
        if (thinking) emit thinking_finished(model);
    };
    emit waiting_started(model);
    ChatResult result;
    try {
        result = _pool->client(server)->chat(model, messages, options, events);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (result.reply.isEmpty()) result.reply = chunks.join(QString());
    result.reply = result.reply.trimmed();
    _warmth.request_sent(model, options.num_ctx, stay.has_value());
    return result;
}

ChatResult ModelRequests::turn(const QString &speaker, const ChatMessages &messages, const QString &next)
{
    const auto started = KeepWarm::Clock::now();
    _warmth.turn_started(speaker, started);
    for (;;) {
        const int server = _placement.place(speaker);
        _load_ahead(server, next);
        QString reason;
        std::exception_ptr failure;
        try {
            // The participant's own temperature and thinking, as the session holds them for this turn.
            ChatOptions options;
            apply_participant(_session->lock()->participants.value(speaker), options);
            ChatResult result = stream(speaker, messages, options, true);
            _warmth.turn_finished(speaker, server, started);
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
        if (_stopping()) std::rethrow_exception(failure);
        const int other = _placement.move(speaker, server);
        if (other < 0) std::rethrow_exception(failure);
        emit moved(speaker, _pool->name(other), reason);
    }
}

void ModelRequests::_load_ahead(int speaker_server, const QString &next)
{
    if (_pool->size() < 2 || next.isEmpty()) return;
    const int server = _placement.place(next);
    _warmth.load_ahead(speaker_server, server, next, [this, &next] {
        return context_window(next, build_messages(*_session->lock(), next), false);
    });
}
