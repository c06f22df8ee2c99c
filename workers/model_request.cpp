#include "workers/model_request.h"

#include "core/session/conversation.h"

#include <QThread>
#include <chrono>

QString refusal_text(const QString &model, const OllamaRefusal &refusal)
{
    if (refusal.server_text().contains(QLatin1String("does not support thinking")))
        return QStringLiteral("%1 cannot think: turn Thinking off in its participant settings").arg(model);
    return QStringLiteral("%1: %2").arg(model, refusal.message());
}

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
    _windows.clear();
    _warned_context.clear();
}

const ModelFacts &ModelRequests::facts(const QString &model)
{
    if (!_model_facts.contains(model)) {
        ModelFacts facts;
        try {
            facts = _pool->client(_placement.place(model))->show_model(model, _stopping);
        } catch (const std::exception &) {
            // An older server or an unknown model: nothing known, the defaults hold.
        }
        if (_stopping()) {
            static const ModelFacts none;
            return none;
        }
        _model_facts.insert(model, facts);
    }
    return _model_facts[model];
}

qint64 ModelRequests::context_window(const QString &model, const ChatMessages &messages, bool plan, bool warn)
{
    const qint64 tokens = estimate_prompt_tokens(messages);
    const qint64 current = _windows.value(model);
    // Short prompts fit every server's default window: no question to the server, no option sent,
    // unless the model already has a window of its own in this run.
    if (tokens <= SMALLEST_DEFAULT_CONTEXT) return current;
    const ModelFacts &known = facts(model);
    if (_stopping()) return current;
    const qint64 planned = plan ? planned_prompt_tokens(*_session->lock(), tokens) : 0;
    const ContextWindow window = choose_context_window(tokens, known.context_length, known.num_ctx, planned);
    if (warn && window.too_long && !_warned_context.contains(model)) {
        _warned_context.insert(model);
        emit context_too_long(model, tokens + REPLY_ROOM_TOKENS, known.context_length);
    }
    return std::max(window.num_ctx, current);
}

ChatResult ModelRequests::_attempt(int server, const QString &model, const ChatMessages &messages,
                                   const ChatOptions &options, bool show_pieces,
                                   std::chrono::milliseconds time_limit)
{
    for (int retry = 0, wait_ms = BUSY_WAIT_MS;; ++retry, wait_ms *= 2) {
        try {
            return _stream(server, model, messages, options, show_pieces, time_limit);
        } catch (const OllamaRefusal &refusal) {
            if (!refusal.busy() || retry == BUSY_RETRIES) throw;
        }
        // The server's queue is full: its requests end soon, so this one is asked again there.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (_stopping()) return {};
            QThread::msleep(20);
        }
    }
}

ChatResult ModelRequests::_stream(int server, const QString &model, const ChatMessages &messages,
                                  ChatOptions options, bool show_pieces, std::chrono::milliseconds time_limit)
{
    using Clock = std::chrono::steady_clock;
    const std::optional<qint64> stay = _warmth.stay_for_turn(model, server);
    if (stay) options.keep_alive = Json(*stay);
    QStringList chunks;
    bool thinking = false;
    bool waiting = true;
    std::optional<Clock::time_point> deadline;
    bool out_of_time = false;
    ChatEvents events;
    events.should_stop = [&] {
        if (_stopping()) return true;
        out_of_time = deadline && Clock::now() > *deadline;
        return out_of_time;
    };
    events.on_first_line = [&] {
        waiting = false;
        if (time_limit.count() > 0) deadline = Clock::now() + time_limit;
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
    if (out_of_time && !_stopping())
        throw RequestTooLong(QStringLiteral("%1 took longer than %2 s to answer")
                                 .arg(model)
                                 .arg(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
    if (result.reply.isEmpty()) result.reply = chunks.join(QString());
    result.reply = result.reply.trimmed();
    if (options.num_ctx > _windows.value(model)) _windows.insert(model, options.num_ctx);
    _warmth.request_sent(model, options.num_ctx, stay.has_value());
    return result;
}

ChatResult ModelRequests::request(const QString &model, const ChatMessages &messages,
                                  const ChatOptions &options, bool show_pieces,
                                  std::chrono::milliseconds time_limit)
{
    for (;;) {
        const int server = _placement.place(model);
        QString reason;
        std::exception_ptr failure;
        try {
            return _attempt(server, model, messages, options, show_pieces, time_limit);
        } catch (const OllamaRefusal &refusal) {
            // The server answered and said no: another server would say the same.
            if (refusal.refused())
                throw OllamaRefusal(refusal_text(model, refusal), refusal.cause(), refusal.status(),
                                    refusal.server_text());
            reason = refusal.message();
            failure = std::current_exception();
        } catch (const OllamaError &error) {
            reason = error.message();
            failure = std::current_exception();
        } catch (const HttpError &error) {
            reason = error.message();
            failure = std::current_exception();
        }
        // The server is gone, failed, or dropped the reply. Only a stop ends the request here;
        // otherwise the next server with the model takes it from its start.
        if (_stopping()) std::rethrow_exception(failure);
        const int other = _placement.move(model, server);
        if (other < 0) std::rethrow_exception(failure);
        emit moved(model, _pool->name(other), reason);
    }
}

ChatResult ModelRequests::turn(const QString &speaker, const ChatMessages &messages, const QString &next)
{
    const auto started = KeepWarm::Clock::now();
    _warmth.turn_started(speaker, started);
    // The participant's own temperature and thinking, as the session holds them for this turn.
    ChatOptions options;
    apply_participant(_session->lock()->participants.value(speaker), options);
    options.num_ctx = context_window(speaker, messages, true);
    _load_ahead(_placement.place(speaker), next);
    ChatResult result = request(speaker, messages, options, true);
    _warmth.turn_finished(speaker, _placement.place(speaker), started);
    return result;
}

void ModelRequests::_load_ahead(int speaker_server, const QString &next)
{
    if (_pool->size() < 2 || next.isEmpty()) return;
    const int server = _placement.place(next);
    _warmth.load_ahead(speaker_server, server, next, [this, &next] {
        return context_window(next, build_messages(*_session->lock(), next), true, false);
    });
}
