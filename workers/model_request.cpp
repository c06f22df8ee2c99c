/*
 * Sends chat requests to the servers that hold the models and carries them through full queues,
 * failed servers and stops. A turn works out its options, starts loading the next speaker, then
 * calls request, which picks the server and moves to another when one fails; _attempt waits out a
 * busy server, and _stream makes the one streamed call and turns its events into signals.
 * Placement, facts, windows and warnings are shared under _guard, which is released before a
 * server is asked. A stopped run can come back as an empty result instead of an exception, so
 * callers test for the stop themselves.
 */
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
    const std::lock_guard lock(_guard);
    _placement = std::move(placement);
    _model_facts.clear();
    _windows.clear();
    _warned_context.clear();
}

// Ask again after a request instead of keeping the number, since request may have moved the model
// to another server.
int ModelRequests::server_of(const QString &model)
{
    const std::lock_guard lock(_guard);
    return _placement.place(model);
}

ModelFacts ModelRequests::facts(const QString &model)
{
    {
        const std::lock_guard lock(_guard);
        if (_model_facts.contains(model)) return _model_facts.value(model);
    }
    // Asked without the guard, so other servers' requests go on meanwhile.
    ModelFacts facts;
    try {
        facts = _pool->client(server_of(model))->show_model(model, _stopping);
    } catch (const std::exception &) {
        // An older server or an unknown model: nothing known, the defaults hold.
    }
    // A stop may have cut the question short, so nothing is stored then. A question that failed
    // otherwise is stored as empty facts, and the model is not asked about again in this run.
    if (_stopping()) return {};
    const std::lock_guard lock(_guard);
    _model_facts.insert(model, facts);
    return facts;
}

ChatOptions ModelRequests::participant_options(const QString &model, const ChatMessages &messages)
{
    // The participant's own temperature and thinking, as the session holds them for this request.
    ChatOptions options;
    // The session lock lasts for this statement only: context_window may lock the session again,
    // so it must be released by then.
    apply_participant(_session->lock()->participants.value(model), options);
    options.num_ctx = context_window(model, messages, true);
    return options;
}

qint64 ModelRequests::context_window(const QString &model, const ChatMessages &messages, bool plan, bool warn)
{
    const qint64 tokens = estimate_prompt_tokens(messages);
    qint64 current = 0;
    {
        const std::lock_guard lock(_guard);
        current = _windows.value(model);
    }
    // Short prompts fit every server's default window: no question to the server, no option sent,
    // unless the model already has a window of its own in this run.
    if (tokens <= SMALLEST_DEFAULT_CONTEXT) return current;
    const ModelFacts known = facts(model);
    if (_stopping()) return current;
    const qint64 planned = plan ? planned_prompt_tokens(*_session->lock(), tokens) : 0;
    const ContextWindow window = choose_context_window(tokens, known.context_length, known.num_ctx, planned);
    bool warn_now = false;
    {
        const std::lock_guard lock(_guard);
        // The set changes under the guard but the signal is sent after it, so a directly called
        // slot does not run with the lock held. A call with warn false leaves the model unmarked,
        // and its own turn can still warn.
        if (warn && window.too_long && !_warned_context.contains(model)) {
            _warned_context.insert(model);
            warn_now = true;
        }
    }
    if (warn_now) emit context_too_long(model, tokens + REPLY_ROOM_TOKENS, known.context_length);
    // The window does not shrink within a run, as another one would reload the model: with 8192 in
    // use and 4096 chosen, 8192 stays.
    return std::max(window.num_ctx, current);
}

ChatResult ModelRequests::_attempt(int server, const QString &model, const ChatMessages &messages,
                                   const ChatOptions &options, const RequestStyle &style)
{
    // The wait doubles each time: w, 2w, 4w, with w as BUSY_WAIT_MS. The request is sent at most
    // BUSY_RETRIES + 1 times before the busy refusal goes on to request.
    for (int retry = 0, wait_ms = BUSY_WAIT_MS;; ++retry, wait_ms *= 2) {
        try {
            return _stream(server, model, messages, options, style);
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

// The options are a copy, so the keep_alive chosen for this server does not follow the request to
// the next one.
ChatResult ModelRequests::_stream(int server, const QString &model, const ChatMessages &messages,
                                  ChatOptions options, const RequestStyle &style)
{
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds time_limit = style.time_limit;
    const bool show_pieces = style.show_pieces;
    std::optional<qint64> stay;
    {
        const std::lock_guard lock(_guard);
        stay = _warmth.stay_for_turn(model, server);
    }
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
        // The clock starts at the first line, so the wait before it does not use up the limit. A
        // limit of 0 sets no deadline.
        if (time_limit.count() > 0) deadline = Clock::now() + time_limit;
        if (style.phases) emit waiting_finished(model);
    };
    events.on_thinking = [&](const QString &) {
        if (style.on_piece) style.on_piece(true);
        if (thinking) return;
        thinking = true;
        if (style.phases) emit thinking_started(model);
    };
    events.on_token = [&](const QString &piece) {
        if (style.on_piece) style.on_piece(false);
        if (thinking) {
            thinking = false;
            if (style.phases) emit thinking_finished(model);
        }
        // Kept even when pieces are not shown, since the joined chunks stand in for an empty
        // result.reply below.
        chunks.append(piece);
        if (!show_pieces) return;
        _flow.wait_for_room(_stopping);
        emit token(model, piece);
    };
    // Every started wait and thinking phase is finished, also when the call fails.
    const auto finish = [&] {
        if (!style.phases) return;
        if (waiting) emit waiting_finished(model);
        if (thinking) emit thinking_finished(model);
    };
    if (style.phases) emit waiting_started(model);
    ChatResult result;
    try {
        result = _pool->client(server)->chat(model, messages, options, events);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    // A stop wins over the time limit: when both apply, the partial result is returned and no
    // timeout is reported.
    if (out_of_time && !_stopping())
        throw RequestTooLong(QStringLiteral("%1 took longer than %2 s to answer")
                                 .arg(model)
                                 .arg(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()));
    if (result.reply.isEmpty()) result.reply = chunks.join(QString());
    result.reply = result.reply.trimmed();
    const std::lock_guard lock(_guard);
    // Reached only when the call did not throw. A window of 0 stores nothing; a larger one becomes
    // the floor for the model's next context_window.
    if (options.num_ctx > _windows.value(model)) _windows.insert(model, options.num_ctx);
    _warmth.request_sent(model, options.num_ctx, stay.has_value());
    return result;
}

ChatResult ModelRequests::request(const QString &model, const ChatMessages &messages,
                                  const ChatOptions &options, const RequestStyle &style)
{
    // Each pass asks server_of again and so sees the last move. A refusal, a stop, or a negative
    // answer from move ends the loop with an exception; the saved pointer keeps the original one
    // and its type.
    for (;;) {
        const int server = server_of(model);
        QString reason;
        std::exception_ptr failure;
        try {
            return _attempt(server, model, messages, options, style);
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
        int other = -1;
        {
            const std::lock_guard lock(_guard);
            other = _placement.move(model, server);
        }
        if (other < 0) std::rethrow_exception(failure);
        emit moved(model, _pool->name(other), reason);
    }
}

ChatResult ModelRequests::turn(const QString &speaker, const ChatMessages &messages, const QString &next)
{
    const auto started = KeepWarm::Clock::now();
    _warmth.turn_started(speaker, started);
    const ChatOptions options = participant_options(speaker, messages);
    // Comes before the request, which blocks until the answer is complete: the next model can load
    // while this one speaks.
    _load_ahead(server_of(speaker), next);
    ChatResult result = request(speaker, messages, options, true);
    // When request throws, this is not reached, and neither the turn's length nor its end is
    // recorded.
    _warmth.turn_finished(speaker, server_of(speaker), started);
    return result;
}

void ModelRequests::_load_ahead(int speaker_server, const QString &next)
{
    if (_pool->size() < 2 || next.isEmpty()) return;
    const int server = server_of(next);
    // load_ahead calls this function before it starts its background load, so next may be captured
    // by reference. The window is planned as the speaker's own turn would plan it, to avoid a
    // second load.
    _warmth.load_ahead(speaker_server, server, next, [this, &next] {
        return context_window(next, build_messages(*_session->lock(), next), true, false);
    });
}
