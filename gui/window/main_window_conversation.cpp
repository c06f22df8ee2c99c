/*
 * Drives a conversation from the window: it turns the controls' values into the session, runs a
 * worker on it and draws what the worker reports. start_conversation fills and saves the session,
 * redraws the view and hands a new worker to _launch; conclude hands over one that writes just the
 * conclusion. _launch wires the signals before starting the thread, and on_worker_completed puts
 * the controls back. The session is shared with the worker, so it is read through a short lock or
 * a snapshot. The user can switch sessions during a run, so several handlers compare the run's own
 * session with current_session.
 */
#include "gui/window/main_window.h"

#include "core/session/conclusion.h"
#include "core/session/conversation.h"
#include "core/text.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPointer>
#include <algorithm>

namespace {

// Pieces on their way from the worker to the view at most: a queue of that many takes a few
// milliseconds to draw, so the window never stalls behind a fast stream.
constexpr int PENDING_TOKEN_LIMIT = 64;

// Heading of one message in the view; the accent is a colour written as #rrggbb.
struct Speaker
{
    QString label;
    QString accent;
};

// A user message ignores its model. A role other than "user" and "report" falls through to the
// last line and is drawn as a model's reply, with "AI" standing in for a missing model name.
Speaker speaker_of(const Message &message)
{
    const QString model = message.model.value_or(QString());
    if (message.role == QLatin1String("user")) return {QStringLiteral("User"), QStringLiteral("#c9954b")};
    if (message.role == QLatin1String("report"))
        return {model.isEmpty() ? QStringLiteral("Tavrin") : model, QStringLiteral("#55b88a")};
    return {model.isEmpty() ? QStringLiteral("AI") : model, QStringLiteral("#6f8cff")};
}

// Gives one block for each message, in the same order; _append_message_block relies on one message
// giving exactly one block.
QList<ConversationView::Block> view_blocks(const Session &session)
{
    QList<ConversationView::Block> blocks;
    blocks.reserve(session.messages.size());
    for (const Message &message : session.messages) {
        Speaker speaker = speaker_of(message);
        blocks.append(
            {std::move(speaker.accent), std::move(speaker.label), message.timestamp, message.content});
    }
    return blocks;
}

} // namespace

// Tells about the thread itself. _run_going is a different thing: it stays set until
// on_worker_completed has handled the end, which can be later than the thread's last moment.
bool MainWindow::worker_running() const
{
    return worker && worker->isRunning();
}

QString MainWindow::_make_title(const QString &topic)
{
    // White space is collapsed before counting, so line breaks and runs of spaces don't use up the
    // limit. A text of 48 code points stays whole; one of 49 is cut to 47 plus the ellipsis, 48
    // again.
    const QString collapsed = collapse_white_space(topic);
    if (code_point_count(collapsed) > 48) return left_code_points(collapsed, 47) + QStringLiteral("…");
    return collapsed.isEmpty() ? QStringLiteral("Untitled Session") : collapsed;
}

QString MainWindow::_escape(const QString &text)
{
    return ConversationView::escape(text);
}

QString MainWindow::session_html(const Session &session)
{
    QString html;
    for (const ConversationView::Block &block : view_blocks(session))
        html += ConversationView::block_html(block);
    return html;
}

void MainWindow::new_session(bool initial)
{
    // This only asks the worker to stop and doesn't wait for it. The worker keeps its own pointer
    // to the old session, so replacing current_session below doesn't take the session away from
    // it.
    if (worker_running()) stop_conversation();
    current_session = make_shared_session();
    _show_participants();
    chat->clear();
    agreement_chart->clear();
    topic_edit->clear();
    mode_combo->setCurrentText(QStringLiteral("Discussion"));
    max_turns->setValue(20);
    unlimited_box->setChecked(false);
    end_consensus_box->setChecked(true);
    rounds_combo->set_rounds(QString());
    judge_combo->set_judge(QString());
    judge_check_box->setChecked(false);
    pause_btn->setText(QStringLiteral("Pause"));
    status_label->setText(QStringLiteral("Ready"));
    _update_status();
    _update_remark_entry();
    if (!initial) refresh_sessions();
}

// The checks come first and leave the session untouched when they refuse. After them the controls
// are written into the session and it is saved; a failed save also returns false, but the changes
// stay in memory, so the next Start finds the topic message already there.
bool MainWindow::_prepare_session()
{
    QString topic = topic_edit->toPlainText().trimmed();
    const QStringList models = selected_models();
    // Copied out so that the lock ends with this statement; holding it while a message box below
    // waits for the user would block the worker's side of the session.
    const QString stored_topic = current_session->lock()->topic;
    if (topic.isEmpty() && stored_topic.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Tavrin"),
                                 QStringLiteral("Enter a Question, Statement, Subject or Topic."));
        return false;
    }
    if (models.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Tavrin"),
                                 QStringLiteral("Select at least one model."));
        return false;
    }
    // A worker would end at once with "Maximum turns reached" and never say why.
    const QString refusal = turn_limit_refusal(turns_taken(current_session->snapshot()), max_turns->value(),
                                               unlimited_box->isChecked());
    if (!refusal.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Tavrin"), refusal);
        return false;
    }
    {
        // The block limits the lock: it must be released before _autosave takes it again.
        auto session = current_session->lock();
        // The first Start makes the topic the title and the opening user message. On a later Start
        // an edited topic replaces just the stored topic: title and messages stay, and an empty
        // box keeps the old topic.
        if (session->messages.isEmpty()) {
            // A stored session can hold a topic but no entries: its own topic serves when the box is empty.
            if (topic.isEmpty()) topic = stored_topic;
            session->topic = topic;
            session->title = _make_title(topic);
            session->messages.append(Message(QStringLiteral("user"), topic));
        } else if (!topic.isEmpty() && topic != session->topic) {
            session->topic = topic;
        }
        session->selected_models = models;
        session->conversation_mode = mode_combo->currentText();
        session->max_turns = max_turns->value();
        session->unlimited = unlimited_box->isChecked();
        session->end_on_consensus = end_consensus_box->isChecked();
        session->judge = judge_combo->judge();
        // The check needs a judge, so a ticked box without a chosen judge is stored as false.
        session->judge_check = !session->judge.isEmpty() && judge_check_box->isChecked();
        session->rounds = rounds_combo->rounds();
        // on_worker_completed reads this to word the outcome; a "consensus" left from an earlier
        // run would be reported again.
        session->completion_reason.clear();
        session->touch();
    }
    return _autosave(current_session);
}

// Returns false when saving throws an Error, after telling the user; callers then skip their
// refresh steps, which leaves the failure text on the status line. The session stays locked while
// it is written.
bool MainWindow::_autosave(const SessionPtr &session)
{
    // The message is carried out of the try block so that the box opens after the session's lock
    // has been released.
    QString failure;
    try {
        auto locked = session->lock();
        session_manager.autosave(*locked);
        return true;
    } catch (const Error &e) {
        failure = e.message();
    }
    status_label->setText(QStringLiteral("The session could not be saved"));
    // One box at a time: a failing disk would otherwise stack a box for every turn.
    if (!_autosave_failure_shown) {
        // Set before the box opens, because the box runs its own event loop and another turn's end
        // can enter this method meanwhile.
        _autosave_failure_shown = true;
        QMessageBox::critical(this, QStringLiteral("Tavrin"),
                              QStringLiteral("The session could not be saved:\n%1").arg(failure));
        _autosave_failure_shown = false;
    }
    return false;
}

// The order matters: _prepare_session may append the topic message, render_session then draws it,
// and _launch counts the messages present as already shown.
void MainWindow::start_conversation()
{
    if (worker_running()) return;
    if (!_prepare_session()) return;
    _conclude_only = false;
    render_session();
    // The model set may have changed: the session's rounds are counted afresh.
    agreement_chart->show_session(current_session->snapshot());
    _launch(std::make_unique<ConversationWorker>(std::shared_ptr<const ServerPool>(server_pool()),
                                                 current_session));
}

// Skips _prepare_session, so the session's stored settings and completion reason stay as they are.
// The judge comes from the box, not from the session.
void MainWindow::conclude()
{
    if (worker_running() || !conclude_allowed()) return;
    const QString judge = judge_combo->judge();
    if (judge.isEmpty()) {
        QMessageBox::information(this, QStringLiteral("Tavrin"),
                                 QStringLiteral("Choose a model as the Judge: it writes the conclusion."));
        return;
    }
    auto run = std::make_unique<ConversationWorker>(std::shared_ptr<const ServerPool>(server_pool()),
                                                    current_session);
    // Must be set before _launch, which starts the thread.
    run->conclude_only(judge);
    _conclude_only = true;
    _launch(std::move(run));
}

// A conclusion needs at least one model reply to draw on; a session holding just the topic or user
// remarks is refused.
bool MainWindow::conclude_allowed() const
{
    if (_run_going) return false;
    const auto locked = current_session->lock();
    return std::any_of(locked->messages.cbegin(), locked->messages.cend(),
                       [](const Message &m) { return m.role == QLatin1String("assistant"); });
}

// Takes over the worker and replaces the previous one, which is destroyed here; callers check
// worker_running() first so that a running thread isn't dropped.
void MainWindow::_launch(std::unique_ptr<ConversationWorker> started)
{
    worker = std::move(started);
    ConversationWorker *run = worker.get();
    const SessionPtr run_session = current_session;
    // After New, Open or a sidebar load the worker's session is no longer the current one; its
    // last replies must still reach disk.
    auto save_own_session = [this, run_session] {
        // The current session is left out because the turn and completion handlers save that one
        // themselves.
        if (run_session != current_session) _autosave(run_session);
    };
    // The window acknowledges every piece, so a stream faster than the view can draw waits for
    // it instead of queueing up seconds of work in front of every other event.
    run->limit_pending_tokens(PENDING_TOKEN_LIMIT);
    connect(run, &ConversationWorker::token, this,
            [this, guard = QPointer<ConversationWorker>(run)](const QString &model, const QString &text) {
                on_token(model, text);
                // Acknowledged after drawing, so the limit counts pieces the view has yet to draw.
                // A queued piece can arrive when its worker is already gone; the guard is null
                // then.
                if (guard) guard->token_consumed();
            });
    connect(run, &ConversationWorker::turn_started, this, &MainWindow::on_turn_started);
    connect(run, &ConversationWorker::turn_finished, this,
            [this, save_own_session](const QString &model, const QString &content) {
                save_own_session();
                on_turn_finished(model, content);
            });
    connect(run, &ConversationWorker::status, status_label, &QLabel::setText);
    // A remark may go in once the worker has really paused, never in the middle of a turn.
    connect(run, &ConversationWorker::status, this, [this, run_session](const QString &text) {
        if (run_session != current_session) return;
        // The text alone isn't enough: if the user clicks Resume while "Paused" is still queued,
        // the button already reads "Pause" and the late status must not open the remark entry. A
        // status other than "Paused" clears the flag.
        _worker_paused = text == QLatin1String("Paused") && pause_btn->text() == QLatin1String("Resume");
        _update_remark_entry();
    });
    connect(run, &ConversationWorker::error, this, &MainWindow::on_worker_error);
    // A server failed in the middle of a request: it starts again on another one. A turn or the
    // conclusion streams again from its start under its own heading; a verdict shows no block.
    const auto streaming = std::make_shared<QString>();
    connect(run, &ConversationWorker::turn_started, this,
            [streaming](const QString &model) { *streaming = model; });
    connect(run, &ConversationWorker::judging_started, this, [streaming] { streaming->clear(); });
    // The heading is chopped exactly as for begin_turn in _connect_judge_events, so restart_turn
    // names the block that is open.
    connect(run, &ConversationWorker::conclusion_started, this,
            [streaming](const QString &judge) { *streaming = conclusion_heading(judge).chopped(1); });
    connect(run, &ConversationWorker::moved, this,
            [this, streaming](const QString &model, const QString &server, const QString &reason) {
                const QString text = QStringLiteral("%1 moved to %2: %3").arg(model, server, reason);
                if (streaming->isEmpty())
                    chat->show_note(text);
                else
                    chat->restart_turn(*streaming, text);
                status_label->setText(text);
            });
    connect(run, &ConversationWorker::round_started, round_progress,
            [this](const QStringList &models) { round_progress->start(models); });
    connect(run, &ConversationWorker::answer_progress, round_progress, &RoundProgress::update_answer);
    connect(run, &ConversationWorker::round_ended, round_progress, &RoundProgress::finish);
    connect(run, &ConversationWorker::completed, round_progress, &RoundProgress::finish);
    // Figures of a session that is no longer shown are dropped, or they would mix into the other
    // session's chart.
    connect(run, &ConversationWorker::round_measured, this, [this, run_session](const RoundFigures &figures) {
        if (run_session == current_session) agreement_chart->add_round(figures);
    });
    _connect_turn_events(run);
    // Messages up to here are in the view; a report the run appends is shown when it comes.
    const auto shown = std::make_shared<qsizetype>(current_session->lock()->messages.size());
    _connect_judge_events(run, run_session, shown);
    connect(run, &ConversationWorker::completed, this, [this, save_own_session, run_session, shown] {
        save_own_session();
        if (run_session == current_session) {
            const Session ended = run_session->snapshot();
            agreement_chart->mark_verdict(verdict_round(ended));
            // A report the run appended (a consensus verdict) is shown at once, as a full
            // drawing would show it.
            for (qsizetype n = *shown; n < ended.messages.size(); ++n) {
                // With 5 messages shown and 8 at the end, indexes 5 to 7 are looked at. Replies
                // among them were streamed already, so just a verdict's report is appended. A
                // conclusion has moved the count forward, which keeps an earlier report from being
                // drawn twice.
                const Message &message = ended.messages.at(n);
                if (message.role == QLatin1String("report") && !is_conclusion(message))
                    _append_message_block(message);
            }
        }
        on_worker_completed();
    });
    // Started after the connections are made, so the first signals find their handlers.
    run->start();

    start_btn->setEnabled(false);
    pause_btn->setEnabled(true);
    stop_btn->setEnabled(true);
    pause_btn->setText(QStringLiteral("Pause"));
    status_label->setText(QStringLiteral("Running"));
    // Stays set until on_worker_completed; until then remarks need a real pause and a conclusion
    // can't be asked for.
    _run_going = true;
    _concluded_by.clear();
    _worker_paused = false;
    _update_remark_entry();
}

// Wires the judge's part of a run. The count in shown is shared with the completion handler in
// _launch: whichever draws new reports first decides where the other begins.
void MainWindow::_connect_judge_events(ConversationWorker *run, const SessionPtr &run_session,
                                       const std::shared_ptr<qsizetype> &shown)
{
    connect(run, &ConversationWorker::turn_started, turn_status,
            [this] { turn_status->set_activity(QString()); });
    connect(run, &ConversationWorker::judging_started, turn_status, [this](const QString &judge, int round) {
        turn_status->set_activity(judging_status(judge, round));
    });
    connect(run, &ConversationWorker::judged, this, [this, run_session](const JudgedRound &round) {
        chat->show_judged_round(round);
        // A judged round can come without a verdict; it then gets its place in the view but no
        // point in the chart.
        if (run_session == current_session && round.verdict)
            agreement_chart->add_judge_confidence(round.round, round.verdict->confidence);
    });
    connect(run, &ConversationWorker::judge_fallback, chat,
            [this](const QString &judge) { chat->show_note(fallback_text(judge)); });
    connect(run, &ConversationWorker::conclusion_started, this,
            [this, run_session, shown](const QString &judge) {
                turn_status->set_activity(conclusion_status(judge));
                // The report the verdict made comes before the conclusion. The conclusion itself
                // may be stored already; it is shown as it streams.
                if (run_session == current_session) {
                    // One snapshot serves both the loop and the new count. Reading the live
                    // session twice could count a message the loop hadn't seen, and a report would
                    // be lost.
                    const Session now = run_session->snapshot();
                    for (qsizetype n = *shown; n < now.messages.size(); ++n) {
                        const Message &message = now.messages.at(n);
                        if (message.role == QLatin1String("report") && !is_conclusion(message))
                            _append_message_block(message);
                    }
                    *shown = now.messages.size();
                }
                chat->begin_turn(conclusion_heading(judge).chopped(1));
            });
    connect(run, &ConversationWorker::conclusion_finished, this,
            [this, run_session, shown](const QString &judge) {
                chat->settle();
                if (run_session == current_session) _concluded_by = judge;
                // The conclusion is in the view as it streamed.
                *shown = run_session->lock()->messages.size();
                // Another session is on screen, so the run's session is saved and the sidebar is
                // left alone.
                if (run_session != current_session) {
                    _autosave(run_session);
                    return;
                }
                if (!_autosave(current_session)) return;
                refresh_sessions();
            });
    connect(run, &ConversationWorker::conclusion_failed, chat,
            [this](const QString &judge, const QString &reason) {
                chat->show_note(QStringLiteral("%1 wrote no conclusion: %2").arg(judge, reason));
            });
}

// The button's text holds the state. It turns to "Resume" on the request, while the worker may
// still be finishing its turn; the remark entry waits for the worker's "Paused". Resuming closes
// the entry at once, without waiting for an answer.
void MainWindow::pause_resume()
{
    if (!worker_running()) return;
    if (pause_btn->text() == QLatin1String("Pause")) {
        worker->request_pause();
        pause_btn->setText(QStringLiteral("Resume"));
        status_label->setText(QStringLiteral("Pause requested"));
    } else {
        worker->request_resume();
        pause_btn->setText(QStringLiteral("Pause"));
        status_label->setText(QStringLiteral("Running"));
        _worker_paused = false;
    }
    _update_remark_entry();
}

// Sends the request and returns; the buttons are put back later by on_worker_completed.
void MainWindow::stop_conversation()
{
    if (!worker_running()) return;
    worker->request_stop();
    // Comes before the label is set, because turn_status writes to the same label. It is null
    // until the first run.
    if (turn_status) turn_status->reset();
    status_label->setText(QStringLiteral("Stopping…"));
    _worker_paused = false;
    _update_remark_entry();
}

void MainWindow::on_turn_started(const QString &model)
{
    chat->begin_turn(model);
}

// The model isn't needed: a piece goes into the block that begin_turn opened last.
void MainWindow::on_token(const QString &, const QString &text)
{
    chat->append_piece(text);
}

void MainWindow::on_turn_finished(const QString &, const QString &)
{
    chat->settle();
    _update_remark_entry();
    if (!_autosave(current_session)) return;
    refresh_sessions();
    _update_status();
}

// Stays silent when the window's state says the user can see the end, or when run_end_notice has
// no text for it.
void MainWindow::_notice_run_end(const RunEnd &end)
{
    if (!run_end_wants_notice(isVisible(), isMinimized(), isActiveWindow())) return;
    const QString text = run_end_notice(end);
    if (!text.isEmpty()) notifier->notify(text);
}

void MainWindow::on_worker_error(const QString &message)
{
    // Told before the box opens: the box waits for the user, who may be elsewhere.
    RunEnd end;
    end.mode = mode_combo->currentText();
    end.error = message;
    _notice_run_end(end);
    // Set before the box, whose event loop can deliver the run's completion. on_worker_completed
    // then skips a second notice and words the missing reply as an error.
    _error_noticed = true;
    // The status line says that the run ended while the box is still open.
    if (turn_status) turn_status->reset();
    status_label->setText(QStringLiteral("Stopped by an error"));
    QMessageBox::critical(this, QStringLiteral("Tavrin"), message);
}

void MainWindow::_connect_turn_events(ConversationWorker *run)
{
    // Made once and kept for later runs, so its text is connected to the label a single time. The
    // connections below belong to one worker and go with it.
    if (!turn_status) {
        turn_status = new TurnStatus(this);
        connect(turn_status, &TurnStatus::text, status_label, &QLabel::setText);
    }
    turn_status->reset();
    connect(run, &ConversationWorker::waiting_started, turn_status, &TurnStatus::waiting_started);
    connect(run, &ConversationWorker::waiting_finished, turn_status, &TurnStatus::waiting_finished);
    connect(run, &ConversationWorker::thinking_started, this, [this](const QString &model) {
        chat->begin_thinking(model);
        turn_status->thinking_started(model);
    });
    connect(run, &ConversationWorker::thinking_finished, this, [this](const QString &model) {
        chat->end_thinking();
        turn_status->thinking_finished(model);
    });
    connect(run, &ConversationWorker::turn_figures, this,
            [this](const QString &, const TurnFigures &figures) { chat->show_turn_figures(figures); });
    connect(run, &ConversationWorker::context_too_long, this,
            [this](const QString &model, qint64 needed_tokens, qint64 context_length) {
                chat->show_context_warning(model, needed_tokens, context_length);
                turn_status->context_too_long(model);
            });
    connect(run, &ConversationWorker::completed, turn_status, &TurnStatus::reset);
    // A run can end in the middle of thinking, with no thinking_finished to close it.
    connect(run, &ConversationWorker::completed, chat, &ConversationView::end_thinking);
}

void MainWindow::on_worker_completed()
{
    start_btn->setEnabled(true);
    pause_btn->setEnabled(true);
    stop_btn->setEnabled(true);
    pause_btn->setText(QStringLiteral("Pause"));
    chat->settle();
    chat->end_turn_without_reply(_error_noticed ? QStringLiteral("no reply: the run stopped on an error")
                                                : QStringLiteral("no reply"));
    // Both flags are cleared before _update_remark_entry, which reads them to enable the remark
    // entry and Conclude.
    _run_going = false;
    _worker_paused = false;
    _update_remark_entry();
    const QString reason = current_session->lock()->completion_reason;
    if (!_error_noticed) {
        RunEnd end;
        end.mode = mode_combo->currentText();
        // A conclusion asked for alone leaves the session's earlier outcome as it was.
        if (!_conclude_only) {
            end.reason = reason;
            // The limit is recognised from the worker's last status text, so the label is read
            // before a failed save or the outcome below can replace it.
            end.limit = status_label->text().startsWith(QLatin1String("Maximum turns reached"));
        }
        const QList<RoundFigures> &rounds = agreement_chart->figures();
        // The last measured round's number counts as the rounds held: a chart ending with round 4
        // gives 4, an empty one 0.
        end.rounds = rounds.isEmpty() ? 0 : rounds.constLast().round;
        end.concluded_by = _concluded_by;
        _notice_run_end(end);
    }
    // Cleared after its last use, so an error in this run doesn't silence the next run's notice.
    _error_noticed = false;
    if (!_autosave(current_session)) return;
    refresh_sessions();
    QString outcome;
    if (reason == QLatin1String("consensus"))
        outcome = QStringLiteral("Conversation concluded by consensus");
    else if (reason == QLatin1String("stalled"))
        outcome = QStringLiteral("Conversation concluded: discussion stalled");
    // The worker's last status already notes a conclusion it wrote after any other outcome.
    if (!outcome.isEmpty())
        status_label->setText(_concluded_by.isEmpty() ? outcome : with_conclusion(outcome, _concluded_by));
    else
        _update_status();
}

// Draws the whole session afresh from a snapshot, which also brings back a view emptied by
// clear_view.
void MainWindow::render_session()
{
    chat->show_session(view_blocks(current_session->snapshot()));
    _update_status();
    _update_remark_entry();
}

void MainWindow::clear_view()
{
    chat->clear();
    // The chart of the cleared conversation goes with it; the next round or load draws it again.
    agreement_chart->clear();
    status_label->setText(QStringLiteral("Conversation view cleared. Session data preserved."));
}

void MainWindow::copy_chat()
{
    chat->settle();
    QGuiApplication::clipboard()->setText(chat->toPlainText());
    status_label->setText(QStringLiteral("Visible conversation copied"));
}

// An empty session takes no remark: _prepare_session treats a session without messages as new, and
// a remark placed first would keep the topic from becoming the title and opening message.
bool MainWindow::remark_allowed() const
{
    if (current_session->lock()->messages.isEmpty()) return false;
    return !_run_going || _worker_paused;
}

// Nothing calls this by itself; a change to _run_going, _worker_paused or the session's messages
// must be followed by it, or the two controls show an old state.
void MainWindow::_update_remark_entry()
{
    remark_entry->setEnabled(remark_allowed());
    conclude_btn->setEnabled(conclude_allowed());
}

void MainWindow::add_remark(const QString &text)
{
    const QString remark = text.trimmed();
    // Checked again here, since the state may have changed after the entry was enabled.
    if (remark.isEmpty() || !remark_allowed()) return;
    const Message message(QStringLiteral("user"), remark);
    {
        // The lock covers just the append; _autosave below takes it again.
        auto session = current_session->lock();
        session->messages.append(message);
        session->touch();
    }
    _append_message_block(message);
    if (!_autosave(current_session)) return;
    refresh_sessions();
}

void MainWindow::_append_message_block(const Message &message)
{
    // Wrapped in a session of one message so that view_blocks gives it the same label and accent
    // as a full drawing; constFirst is valid because there is exactly one block.
    Session single;
    single.messages.append(message);
    chat->append_message(view_blocks(single).constFirst());
}
