#pragma once

#include "core/server/server_pool.h"
#include "core/session/shared_session.h"
#include "workers/conversation_worker.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class SessionManager;

// What the user chose for a run: the topic, the participants in speaking order and the options.
struct RunChoices
{
    QString topic;      // as typed; surrounding white space does not count
    QStringList models; // the checked models in speaking order
    QString mode = QStringLiteral("Discussion");
    int max_turns = 20;
    bool unlimited = false;
    bool end_on_consensus = true;
    QString rounds; // a rounds mode; empty: turn by turn
    QString judge;  // the judge model; empty: the heuristic
    bool judge_check = false;
};

// How a run ended.
struct RunOutcome
{
    QString reason;       // the session's completion reason: "consensus", "stalled" or empty
    QString status;       // the worker's last status ("Maximum turns reached", "Stopped", …)
    QString error;        // the error that ended it, if any
    QString concluded_by; // the judge that wrote a conclusion in it, if any
    bool conclude_only = false;
    bool stopped = false; // the user asked it to stop
    bool saved = true;    // the last autosave reached the disk
    QString save_error;   // why it did not, when it did not

    // The turn limit ended it.
    bool limit() const { return status.startsWith(QLatin1String("Maximum turns reached")); }
};

// A run of one session, apart from any screen: checks a start, prepares the session, drives the
// worker, autosaves after every turn, every report and at the end, and says how the run ended. The
// window and the command line both listen to it; neither repeats what it decides. Lives on the
// thread that makes it (the GUI thread, or a command line's main thread): every signal reaches its
// listeners there, in the order the worker sent them. A Run runs once: a new run is a new Run.
class Run : public QObject
{
    Q_OBJECT

public:
    // The text shown instead of starting, or none: no topic (typed or stored), no model, or a turn
    // limit that the session already holds.
    static std::optional<QString> refusal(const RunChoices &choices, const Session &session);
    // The text shown instead of asking for a conclusion, or none.
    static std::optional<QString> conclusion_refusal(const QString &judge);
    // Copies the choices into the session: the topic as the first message of a session without
    // any (a stored topic serves when none is typed), a changed topic of a continued one, the
    // models and the options; clears the completion reason and touches it.
    static void prepare(Session &session, const RunChoices &choices);
    // A session's title from its topic: white space collapsed, at most 48 characters.
    static QString title(const QString &topic);

    Run(std::shared_ptr<const ServerPool> servers, SessionPtr session, SessionManager &store);
    // Stops a running worker and waits for its thread.
    ~Run() override;

    // Checks the choices, prepares and autosaves the session, then starts the worker. False when
    // nothing runs: refused (with the text) or the autosave failed (save_failed).
    bool start(const RunChoices &choices);
    // Only asks the judge for the session's conclusion; false when refused.
    bool conclude(const QString &judge);
    void pause();
    void resume();
    void stop();
    // The worker's thread is running (still, for a moment, while `ended` is handled).
    bool running() const;
    // Waits for the worker's thread to end.
    void wait();

    SessionPtr session() const { return _session; }
    // The worker of this run once started, else none.
    ConversationWorker *worker() const { return _worker.get(); }
    // The last autosave reached the disk.
    bool saved() const { return _saved; }

    // Flow control for a listener that acknowledges every piece with piece_consumed(): at most
    // `limit` pieces are on their way at once (before start()).
    void limit_pending_pieces(int limit) { _pending_limit = limit; }
    void piece_consumed();

signals:
    void refused(const QString &text);
    // An autosave failed; the run goes on. Comes after the signal whose save it was (the start,
    // a turn, a conclusion), so a listener first finishes what that signal began; the last save's
    // failure is in the outcome instead.
    void save_failed(const QString &reason);
    // How it ended: after every other signal, and after the last autosave.
    void ended(const RunOutcome &outcome);

    // The worker's signals, in the order it sent them (ConversationWorker tells what each means).
    // turn_finished and conclusion_finished come once the session is autosaved.
    void token(const QString &model, const QString &piece);
    void turn_started(const QString &model);
    void turn_finished(const QString &model, const QString &reply);
    void status(const QString &text);
    void error(const QString &message);
    void round_measured(const RoundFigures &figures);
    void waiting_started(const QString &model);
    void waiting_finished(const QString &model);
    void thinking_started(const QString &model);
    void thinking_finished(const QString &model);
    void turn_figures(const QString &model, const TurnFigures &figures);
    void context_too_long(const QString &model, qint64 needed_tokens, qint64 context_length);
    void moved(const QString &model, const QString &server, const QString &reason);
    void judging_started(const QString &judge, int round);
    void judged(const JudgedRound &round);
    void judge_fallback(const QString &judge);
    void conclusion_started(const QString &judge);
    void conclusion_finished(const QString &judge, const QString &content);
    void conclusion_failed(const QString &judge, const QString &reason);
    void round_started(const QStringList &models, int round);
    void answer_progress(const QString &model, int state, qint64 pieces);
    void round_ended();

private:
    void _launch(std::unique_ptr<ConversationWorker> worker);
    void _forward(ConversationWorker *worker);
    // Autosaves the run's session; false with the reason when it could not.
    bool _autosave(QString *failure);
    void _finish();

    std::shared_ptr<const ServerPool> _servers;
    SessionPtr _session;
    SessionManager &_store;
    std::unique_ptr<ConversationWorker> _worker;
    int _pending_limit = 0;
    bool _saved = true;
    RunOutcome _outcome;
};
