#pragma once

#include "core/server/ollama_client.h"
#include "core/server/server_pool.h"
#include "core/session/shared_session.h"
#include "workers/keep_warm.h"
#include "workers/token_flow.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <functional>
#include <memory>

// One request to a model as every turn makes it, on the server the model speaks on in this run:
// the context window its prompt needs (asked of the server once per model and run), the stay that
// keeps it warm, the wait for the first line, thinking, the stop. A turn starts again on the next
// server that has the model when its server fails. Used on the worker's thread; its signals are
// emitted there.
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

    // One request on the model's server; the reply comes back trimmed. Pieces are signalled only
    // when shown. Throws as the client does.
    ChatResult stream(const QString &model, const ChatMessages &messages, ChatOptions options,
                      bool show_pieces);
    // A turn of the speaker with its participant settings and its pieces shown, started again from
    // its beginning on the next server that has the speaker when its server fails. Loads `next` (if
    // any) on its own idle server meanwhile.
    ChatResult turn(const QString &speaker, const ChatMessages &messages, const QString &next);

    // The context window for this prompt; 0 when every server's default fits it. warn: report a
    // conversation that outgrew the model (not for a window asked ahead of the turn).
    qint64 context_window(const QString &model, const ChatMessages &messages, bool warn = true);

signals:
    void token(const QString &model, const QString &piece);
    void waiting_started(const QString &model);
    void waiting_finished(const QString &model);
    void thinking_started(const QString &model);
    void thinking_finished(const QString &model);
    void context_too_long(const QString &model, qint64 needed_tokens, qint64 context_length);
    void moved(const QString &model, const QString &server, const QString &reason);

private:
    std::shared_ptr<const OllamaClient> _client_for(const QString &model);
    void _load_ahead(int speaker_server, const QString &next);

    std::shared_ptr<const ServerPool> _pool;
    SessionPtr _session;
    KeepWarm &_warmth;
    TokenFlow &_flow;
    std::function<bool()> _stopping;
    ModelPlacement _placement;
    QHash<QString, ModelFacts> _model_facts; // what the server told about each model this run
    QSet<QString> _warned_context;           // models already reported as outgrown
};
