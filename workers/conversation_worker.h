#pragma once

#include "core/server/ollama_client.h"
#include "core/server/server_pool.h"
#include "core/session/shared_session.h"
#include "workers/consensus_detection.h"
#include "workers/judge.h"
#include "workers/judge_requests.h"
#include "workers/keep_warm.h"
#include "workers/model_request.h"
#include "workers/round_at_once.h"
#include "workers/round_figures.h"
#include "workers/token_flow.h"
#include "workers/turn_order.h"

#include <QSet>
#include <QThread>
#include <atomic>
#include <memory>
#include <optional>

// Runs one conversation on its own thread: turns round-robin in speaking order, each reply
// streamed and signalled piece by piece, a consensus check after every complete round. Composes
// its parts: the turn order and rounds (TurnOrder), one request to a model with its fail-over
// (ModelRequests), keeping models warm (KeepWarm), the judge (JudgeRequests) and the flow of
// pieces to the window (TokenFlow).
class ConversationWorker : public QThread
{
    Q_OBJECT

public:
    ConversationWorker(std::shared_ptr<const OllamaClient> client, SessionPtr session);
    // Each model speaks on its server of the pool (the first server's client is `client`).
    ConversationWorker(std::shared_ptr<const ServerPool> pool, SessionPtr session);
    // Requests a stop and waits for the thread: the worker never dies while it runs.
    ~ConversationWorker() override;

    void request_pause();
    void request_resume();
    void request_stop();

    SessionPtr shared_session() const { return session; }

    // Makes the run only ask this model for the session's conclusion (before start()).
    void conclude_only(const QString &judge) { _conclude_judge = judge; }
    // The most time a verdict may take once begun (tests shorten it).
    void limit_verdict_time(std::chrono::milliseconds limit) { _judging.limit_verdict_time(limit); }

    // Flow control for a receiver that acknowledges every token signal with token_consumed():
    // at most `limit` pieces are on their way at once, so a fast stream can never flood the
    // receiving thread's event queue (each piece is still signalled on its own). 0: no limit.
    void limit_pending_tokens(int limit);
    void token_consumed();

    static QString _normalize(const QString &text) { return normalize_text(text); }
    static QSet<QString> _important_tokens(const QString &text) { return important_tokens(text); }
    static double _similarity(const QString &left, const QString &right) { return similarity(left, right); }

signals:
    void token(const QString &model, const QString &piece);
    void turn_started(const QString &model);
    void turn_finished(const QString &model, const QString &reply);
    void status(const QString &text);
    void error(const QString &message);
    void completed();
    // The heuristic's figures of a round just completed, numbered on from the session's earlier
    // rounds; emitted whether or not the run ends on consensus.
    void round_measured(const RoundFigures &figures);

    // The request for a turn is out and nothing has come back yet: the server may be loading the
    // model or reading a long prompt. waiting_finished comes with the first line of the reply, or
    // when the turn ends without one (a stop, a failure).
    void waiting_started(const QString &model);
    void waiting_finished(const QString &model);
    // The model thinks before it replies; its thinking is neither shown nor kept. thinking_finished
    // comes before the first piece of the reply, or at the end of a turn that only thought.
    void thinking_started(const QString &model);
    void thinking_finished(const QString &model);
    // The figures of a finished turn, from the last line of its reply.
    void turn_figures(const QString &model, const TurnFigures &figures);
    // Once per model and run: the conversation outgrew the model's context, so the model will not
    // see its start. needed_tokens: the prompt and room for the reply; context_length 0 when the
    // server did not tell it.
    void context_too_long(const QString &model, qint64 needed_tokens, qint64 context_length);
    // The model's server failed before its reply was complete; the turn starts again from the
    // beginning on the named server, and what had arrived of it is dropped.
    void moved(const QString &model, const QString &server, const QString &reason);

    // The session's judge is asked about a round; judged follows with its verdict or why there is
    // none. The judge's answer itself is neither shown nor kept.
    void judging_started(const QString &judge, int round);
    void judged(const JudgedRound &round);
    // Once per run: the judge gave no verdict too often, the heuristic judges the remaining rounds.
    void judge_fallback(const QString &judge);
    // The judge writes the conclusion; its pieces come as token(judge, piece). Finished: the
    // conclusion was stored as the session's last message; failed: nothing was stored.
    void conclusion_started(const QString &judge);
    void conclusion_finished(const QString &judge, const QString &content);
    void conclusion_failed(const QString &judge, const QString &reason);
    // A round at once: these participants (speaking order) answer now; each answer's progress
    // (an AnswerState, and the pieces so far), from the threads of the round; the round is over.
    // Its answers then come in speaking order as turns do: turn_started, one token, turn_finished.
    void round_started(const QStringList &models, int round);
    void answer_progress(const QString &model, int state, qint64 pieces);
    void round_ended();

protected:
    void run() override;

private:
    bool _should_stop_stream() const;
    std::optional<ConsensusEvaluation> _evaluate_consensus(const QStringList &models,
                                                           const Round &current_round,
                                                           const std::optional<Round> &previous_round);
    void _append_report(const ConsensusEvaluation &evaluation, const QStringList &models,
                        qint64 assistant_turns);
    void _loop();
    // Asks the round's participants at once and stores their complete answers in speaking order;
    // false when Stop or a failure ended the run.
    bool _round_at_once(const RoundPlan &plan);
    // The judge model, not the heuristic, gives the verdict on the round just completed.
    bool _model_judges(const QStringList &models) const;

    std::shared_ptr<const ServerPool> _pool;
    std::shared_ptr<const OllamaClient> client;
    SessionPtr session;
    std::atomic<bool> _pause{false};
    std::atomic<bool> _stop{false};
    QString _conclude_judge; // set: the run only asks for the conclusion

    TokenFlow _flow;
    KeepWarm _warmth;
    ModelRequests _requests;
    JudgeRequests _judging;
    TurnOrder _turns;
    RoundAtOnce _at_once;
};
