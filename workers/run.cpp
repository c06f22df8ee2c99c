/*
 * Takes a conversation from the user's choices to its reported end. start checks the choices,
 * writes them into the session and saves it before a ConversationWorker begins; conclude launches
 * a worker for the conclusion alone. The worker's signals are passed on from this object's thread,
 * with a save ahead of each finished turn or conclusion. What happens on the way gathers in
 * _outcome, which goes out with ended. Both entry points return false once a worker exists.
 */
#include "workers/run.h"

#include "core/errors.h"
#include "core/session/conversation.h"
#include "core/store/session_manager.h"
#include "core/text.h"

#include <QPointer>

// Gives the first reason that applies, or nothing when the run may start. A blank topic passes if
// the session already has one.
std::optional<QString> Run::refusal(const RunChoices &choices, const Session &session)
{
    if (choices.topic.trimmed().isEmpty() && session.topic.isEmpty())
        return QStringLiteral("Enter a Question, Statement, Subject or Topic.");
    if (choices.models.isEmpty()) return QStringLiteral("Select at least one model.");
    // A worker would end at once with "Maximum turns reached" and never say why.
    const QString limit = turn_limit_refusal(turns_taken(session), choices.max_turns, choices.unlimited);
    if (!limit.isEmpty()) return limit;
    return std::nullopt;
}

std::optional<QString> Run::conclusion_refusal(const QString &judge)
{
    if (judge.isEmpty()) return QStringLiteral("Choose a model as the Judge: it writes the conclusion.");
    return std::nullopt;
}

QString Run::title(const QString &topic)
{
    const QString collapsed = collapse_white_space(topic);
    // 48 code points stay whole; 49 become the first 47 and the ellipsis, 48 again. Counting code
    // points keeps a surrogate pair from being cut in two.
    if (code_point_count(collapsed) > 48) return left_code_points(collapsed, 47) + QStringLiteral("…");
    return collapsed.isEmpty() ? QStringLiteral("Untitled Session") : collapsed;
}

// The caller holds the session's lock. Only a session without messages gets the topic as its first
// message and a title from it; later a new topic replaces the stored one but adds no message and
// leaves the title, and a blank one changes nothing.
void Run::prepare(Session &session, const RunChoices &choices)
{
    QString topic = choices.topic.trimmed();
    if (session.messages.isEmpty()) {
        // A stored session can hold a topic but no entries: its own topic serves when none is typed.
        if (topic.isEmpty()) topic = session.topic;
        session.topic = topic;
        session.title = title(topic);
        session.messages.append(Message(QStringLiteral("user"), topic));
    } else if (!topic.isEmpty() && topic != session.topic) {
        session.topic = topic;
    }
    session.selected_models = choices.models;
    session.conversation_mode = choices.mode;
    session.max_turns = choices.max_turns;
    session.unlimited = choices.unlimited;
    session.end_on_consensus = choices.end_on_consensus;
    session.judge = choices.judge;
    session.judge_check = !choices.judge.isEmpty() && choices.judge_check;
    session.rounds = choices.rounds;
    // _finish reads this field, so a reason left by an earlier run must not remain.
    session.completion_reason.clear();
    session.touch();
}

Run::Run(std::shared_ptr<const ServerPool> servers, SessionPtr session, SessionManager &store)
    : _servers(std::move(servers)), _session(std::move(session)), _store(store)
{
}

// The worker stops and joins its thread on destruction; its queued signals die with this object.
Run::~Run() = default;

// False without a signal when a worker exists, otherwise after refused or save_failed. A failed
// save leaves no worker, so start can be called again; the first message is then already in the
// session and is not added twice.
bool Run::start(const RunChoices &choices)
{
    if (_worker) return false;
    if (const auto text = refusal(choices, _session->snapshot())) {
        emit refused(*text);
        return false;
    }
    // The lock lasts for this one statement and is released before _autosave takes it again.
    prepare(*_session->lock(), choices);
    QString failure;
    if (!_autosave(&failure)) {
        emit save_failed(failure);
        return false;
    }
    _launch(std::make_unique<ConversationWorker>(_servers, _session));
    return true;
}

bool Run::conclude(const QString &judge)
{
    if (_worker) return false;
    if (const auto text = conclusion_refusal(judge)) {
        emit refused(*text);
        return false;
    }
    auto worker = std::make_unique<ConversationWorker>(_servers, _session);
    // Set before _launch, which starts the thread.
    worker->conclude_only(judge);
    _outcome.conclude_only = true;
    _launch(std::move(worker));
    return true;
}

void Run::pause()
{
    if (running()) _worker->request_pause();
}

void Run::resume()
{
    if (running()) _worker->request_resume();
}

// Only asks the worker to stop and returns; the end is still reported through ended. A stop that
// comes after the thread has ended does not mark the outcome as stopped.
void Run::stop()
{
    if (!running()) return;
    _outcome.stopped = true;
    _worker->request_stop();
}

bool Run::running() const
{
    // The worker object outlives its thread, so its existence alone does not mean that it runs.
    return _worker && _worker->isRunning();
}

void Run::wait()
{
    // Signals queued for this thread are delivered only when its event loop runs again, so ended
    // can still be outstanding after a wait made here.
    if (_worker) _worker->wait();
}

void Run::piece_consumed()
{
    // Pieces still queued can be consumed after the thread has ended, so this asks for a worker,
    // not a running one.
    if (_worker) _worker->token_consumed();
}

// The session stays locked while it is written, so the store sees one consistent state. An Error
// becomes text in failure, which is left untouched on success.
bool Run::_autosave(QString *failure)
{
    try {
        auto locked = _session->lock();
        _store.autosave(*locked);
        _saved = true;
    } catch (const Error &e) {
        *failure = e.message();
        _saved = false;
    }
    return _saved;
}

void Run::_launch(std::unique_ptr<ConversationWorker> worker)
{
    _worker = std::move(worker);
    // The limit and the connections are in place before the thread starts, so no early signal is
    // lost. A limit of 0 leaves the worker's own setting.
    if (_pending_limit > 0) _worker->limit_pending_tokens(_pending_limit);
    _forward(_worker.get());
    _worker->start();
}

void Run::_forward(ConversationWorker *worker)
{
    // Queued onto this object's thread: each arrives there in the order the worker sent it.
    connect(worker, &ConversationWorker::token, this, &Run::token);
    connect(worker, &ConversationWorker::turn_started, this, &Run::turn_started);
    connect(worker, &ConversationWorker::status, this, [this](const QString &text) {
        // Each status replaces the one before, so the outcome carries the last.
        _outcome.status = text;
        emit status(text);
    });
    connect(worker, &ConversationWorker::error, this, [this](const QString &message) {
        _outcome.error = message;
        emit error(message);
    });
    connect(worker, &ConversationWorker::round_measured, this, &Run::round_measured);
    connect(worker, &ConversationWorker::waiting_started, this, &Run::waiting_started);
    connect(worker, &ConversationWorker::waiting_finished, this, &Run::waiting_finished);
    connect(worker, &ConversationWorker::thinking_started, this, &Run::thinking_started);
    connect(worker, &ConversationWorker::thinking_finished, this, &Run::thinking_finished);
    connect(worker, &ConversationWorker::turn_figures, this, &Run::turn_figures);
    connect(worker, &ConversationWorker::context_too_long, this, &Run::context_too_long);
    connect(worker, &ConversationWorker::moved, this, &Run::moved);
    connect(worker, &ConversationWorker::judging_started, this, &Run::judging_started);
    connect(worker, &ConversationWorker::judged, this, &Run::judged);
    connect(worker, &ConversationWorker::judge_fallback, this, &Run::judge_fallback);
    connect(worker, &ConversationWorker::conclusion_started, this, &Run::conclusion_started);
    connect(worker, &ConversationWorker::conclusion_failed, this, &Run::conclusion_failed);
    connect(worker, &ConversationWorker::round_started, this, &Run::round_started);
    connect(worker, &ConversationWorker::answer_progress, this, &Run::answer_progress);
    connect(worker, &ConversationWorker::round_ended, this, &Run::round_ended);

    // A turn, a conclusion and the end reach the disk before anyone hears of them; a failure is
    // told after, so a listener first finishes what the signal began.
    connect(worker, &ConversationWorker::turn_finished, this,
            [this](const QString &model, const QString &reply) {
                QString failure;
                const bool saved = _autosave(&failure);
                // A listener may delete this Run while the signal is handled. The guard then turns
                // null and no member is touched; saved and failure are locals, so they remain
                // usable.
                const QPointer<Run> alive(this);
                emit turn_finished(model, reply);
                if (alive && !saved) emit save_failed(failure);
            });
    connect(worker, &ConversationWorker::conclusion_finished, this,
            [this](const QString &judge, const QString &content) {
                _outcome.concluded_by = judge;
                QString failure;
                const bool saved = _autosave(&failure);
                const QPointer<Run> alive(this);
                emit conclusion_finished(judge, content);
                if (alive && !saved) emit save_failed(failure);
            });
    connect(worker, &ConversationWorker::completed, this, &Run::_finish);
}

// Arrives after the worker's earlier signals, so the outcome is filled by now. The last save picks
// up what changed since the previous one, and its failure travels in the outcome instead of
// save_failed.
void Run::_finish()
{
    _outcome.saved = _autosave(&_outcome.save_error);
    _outcome.reason = _session->lock()->completion_reason;
    emit ended(_outcome);
}
