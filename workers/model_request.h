#pragma once

#include "core/server/ollama_client.h"
#include "core/server/server_pool.h"
#include "core/session/shared_session.h"
#include "workers/keep_warm.h"
#include "workers/token_flow.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

// One request to a model as every turn makes it, on the server the model speaks on in this run:
// the context window its prompt needs (asked of the server once per model and run, and never
// smaller than the window the model already has in this run, since another window reloads it), the
// stay that keeps it warm, the wait for the first line, thinking, the stop. A request starts again
// on the next server that has the model when its server fails; a full queue (503) is asked again on
// the same server; a refusal (4xx) stays where it is. Used on the worker's thread; its signals are
// emitted there.
// A request ran out of the time it was given once its answer had begun.
class RequestTooLong : public Error
{
public:
    using Error::Error;
};

// What a refusal of a request for the model means to the user, and what to do about it.
QString refusal_text(const QString &model, const OllamaRefusal &refusal);

// How a request is shown while it runs.
struct RequestStyle
{
    bool show_pieces = false; // each piece signalled as a token (of a turn shown live)
    bool phases = true;       // the wait for the first line and thinking signalled
    // Bounds the answer from its first line on (> 0): RequestTooLong when it runs out.
    std::chrono::milliseconds time_limit{};
    // Every piece as it arrives, thinking or not, on the asking thread.
    std::function<void(bool thinking)> on_piece;
};

class ModelRequests : public QObject
{
    Q_OBJECT

public:
    // The session gives each turn its participant's settings and the next speaker's prompt for a
    // load ahead; warmth and flow are the run's own, stopping says the run was stopped.
    ModelRequests(std::shared_ptr<const ServerPool> pool, SessionPtr session, KeepWarm &warmth,
                  TokenFlow &flow, std::function<bool()> stopping);

    // A new run: where each model speaks, and nothing learned of the models yet.
    void begin_run(ModelPlacement placement);

    // A full queue (503) is asked again this many times on the same server, the first time after
    // BUSY_WAIT_MS and each further time after twice the wait before.
    static constexpr int BUSY_RETRIES = 3;
    static constexpr int BUSY_WAIT_MS = 500;

    // One request on the model's server, started again on the next server that has the model when
    // its server fails; the reply comes back trimmed. Throws as the client does once no server is
    // left, at once for a refusal.
    ChatResult request(const QString &model, const ChatMessages &messages, const ChatOptions &options,
                       const RequestStyle &style);
    ChatResult request(const QString &model, const ChatMessages &messages, const ChatOptions &options,
                       bool show_pieces)
    {
        RequestStyle style;
        style.show_pieces = show_pieces;
        return request(model, messages, options, style);
    }
    // The options of the participant's own request for this prompt: its settings and its window.
    ChatOptions participant_options(const QString &model, const ChatMessages &messages);
    // The server the model speaks on now.
    int server_of(const QString &model);
    // A turn of the speaker: a request with its participant settings and its pieces shown. Loads
    // `next` (if any) on its own idle server meanwhile.
    ChatResult turn(const QString &speaker, const ChatMessages &messages, const QString &next);

    // The context window for this prompt; 0 when every server's default fits it and the model has
    // no window of its own yet in this run. plan: leave room for the turns still to come (turns
    // do; the judge's short questions only keep the window the model has). warn: report a
    // conversation that outgrew the model (not for a window asked ahead of the turn).
    qint64 context_window(const QString &model, const ChatMessages &messages, bool plan, bool warn = true);
    // What the model's server says of it (asked once per model and run); empty when it cannot tell.
    ModelFacts facts(const QString &model);

signals:
    void token(const QString &model, const QString &piece);
    void waiting_started(const QString &model);
    void waiting_finished(const QString &model);
    void thinking_started(const QString &model);
    void thinking_finished(const QString &model);
    void context_too_long(const QString &model, qint64 needed_tokens, qint64 context_length);
    void moved(const QString &model, const QString &server, const QString &reason);

private:
    // One request on this server, asked again while its queue is full; throws as the client does.
    ChatResult _stream(int server, const QString &model, const ChatMessages &messages, ChatOptions options,
                       const RequestStyle &style);
    ChatResult _attempt(int server, const QString &model, const ChatMessages &messages,
                        const ChatOptions &options, const RequestStyle &style);
    void _load_ahead(int speaker_server, const QString &next);

    std::shared_ptr<const ServerPool> _pool;
    SessionPtr _session;
    KeepWarm &_warmth;
    TokenFlow &_flow;
    std::function<bool()> _stopping;
    // Guards what a run learns (placement, facts, windows, warnings) and the warmth's bookkeeping.
    std::mutex _guard;
    ModelPlacement _placement;
    QHash<QString, ModelFacts> _model_facts; // what the server told about each model this run
    QHash<QString, qint64> _windows;         // the largest window asked of each model this run
    QSet<QString> _warned_context;           // models already reported as outgrown
};
