/*
 * Drives a conversation from the window: it starts, pauses and stops a run, and turns the run's
 * signals into text blocks, notes, status lines, chart figures and button states. start and
 * conclude each make a Run, and only one that accepted the request reaches _started, which takes
 * ownership and connects it. From then on the signals do the work until ended leads to
 * on_worker_completed, which puts the controls back. _going, _paused and the session's messages
 * together decide whether a remark or a conclusion may be added.
 */
#include "gui/window/conversation_control.h"

#include "core/session/conclusion.h"
#include "gui/chart/agreement_chart.h"
#include "gui/conversation/remark_entry.h"
#include "gui/conversation/round_progress.h"
#include "gui/conversation/turn_status.h"
#include "gui/models/model_listing.h"
#include "gui/window/desktop_notifier.h"
#include "gui/window/main_window.h"
#include "gui/window/prompt_panel.h"
#include "gui/window/run_end_notice.h"
#include "workers/round_figures.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QPointer>
#include <algorithm>

namespace {

// Pieces on their way from the worker to the view at most: a queue of that many takes a few
// milliseconds to draw, so the window never stalls behind a fast stream.
constexpr int PENDING_TOKEN_LIMIT = 64;

struct Speaker
{
    QString label;
    QString accent;
};

// A message is headed by its model, or by a fixed name when it has none; one with the user role
// keeps its fixed label even if a model is set.
Speaker speaker_of(const Message &message)
{
    const QString model = message.model.value_or(QString());
    if (message.role == QLatin1String("user")) return {QStringLiteral("User"), QStringLiteral("#c9954b")};
    if (message.role == QLatin1String("report"))
        return {model.isEmpty() ? QStringLiteral("Tavrin") : model, QStringLiteral("#55b88a")};
    return {model.isEmpty() ? QStringLiteral("AI") : model, QStringLiteral("#6f8cff")};
}

} // namespace

ConversationControl::ConversationControl(MainWindow &window) : QObject(&window), _window(window)
{
    _turn_status = new TurnStatus(this);
    connect(_turn_status, &TurnStatus::text, _window.status_label, &QLabel::setText);
}

ConversationControl::~ConversationControl() = default;

QList<ConversationView::Block> ConversationControl::view_blocks(const Session &session)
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

QString ConversationControl::session_html(const Session &session)
{
    QString html;
    for (const ConversationView::Block &block : view_blocks(session))
        html += ConversationView::block_html(block);
    return html;
}

void ConversationControl::new_session(bool initial)
{
    // Comes first because stop writes its own status line, which the lines below then replace.
    if (running()) stop();
    _window.current_session = make_shared_session();
    _window.model_listing->show_participants();
    _window.chat->clear();
    _window.agreement_chart->clear();
    _window.prompt_panel->reset();
    _window.status_label->setText(QStringLiteral("Ready"));
    _window._update_status();
    update_remark_entry();
    if (!initial) _window.refresh_sessions();
}

bool ConversationControl::autosave(const SessionPtr &session)
{
    try {
        // The lock is held through the whole save, so the session cannot change half way. If the
        // save throws, the lock is released before the handler runs, so it is not held while the
        // message box is open.
        auto locked = session->lock();
        _window.session_manager.autosave(*locked);
        return true;
    } catch (const Error &e) {
        show_save_failure(e.message());
    }
    return false;
}

void ConversationControl::show_save_failure(const QString &reason)
{
    _window.status_label->setText(QStringLiteral("The session could not be saved"));
    // The box runs an event loop of its own, in which another save may fail: that one updates the
    // status line but opens no second box.
    if (_save_failure_shown) return;
    _save_failure_shown = true;
    QMessageBox::critical(&_window, QStringLiteral("Tavrin"),
                          QStringLiteral("The session could not be saved:\n%1").arg(reason));
    _save_failure_shown = false;
}

std::unique_ptr<Run> ConversationControl::_make_run()
{
    auto run = std::make_unique<Run>(_window.server_pool(), _window.current_session, _window.session_manager);
    // Handing the unique_ptr on does not move the Run itself, so the connections made through raw
    // stay good.
    Run *raw = run.get();
    // The window acknowledges every piece, so a stream faster than the view can draw waits for
    // it instead of queueing up seconds of work in front of every other event.
    run->limit_pending_pieces(PENDING_TOKEN_LIMIT);
    // Connected before start or conclude is called on the run, so a refusal given during that call
    // is already heard.
    connect(raw, &Run::refused, &_window, [this](const QString &text) {
        QMessageBox::information(&_window, QStringLiteral("Tavrin"), text);
    });
    connect(raw, &Run::save_failed, this, &ConversationControl::show_save_failure);
    return run;
}

void ConversationControl::start()
{
    if (running()) return;
    std::unique_ptr<Run> run = _make_run();
    // A run that does not start is destroyed on return together with its connections; _run, the
    // view and the buttons stay as they were.
    if (!run->start(_window.prompt_panel->choices(_window.selected_models()))) return;
    render_session();
    // The model set may have changed: the session's rounds are counted afresh.
    _window.agreement_chart->show_session(_window.current_session->snapshot());
    _started(std::move(run));
}

void ConversationControl::conclude()
{
    if (running() || !conclude_allowed()) return;
    std::unique_ptr<Run> run = _make_run();
    if (!run->conclude(_window.judge_combo->judge())) return;
    _started(std::move(run));
}

bool ConversationControl::conclude_allowed() const
{
    if (_going) return false;
    const auto locked = _window.current_session->lock();
    // One message with the assistant role is enough; a session that holds only the user's question
    // has nothing to conclude.
    return std::any_of(locked->messages.cbegin(), locked->messages.cend(),
                       [](const Message &m) { return m.role == QLatin1String("assistant"); });
}

void ConversationControl::_started(std::unique_ptr<Run> started)
{
    // The last run is done; what it still had queued goes with it.
    _run = std::move(started);
    Run *run = _run.get();
    // Kept by the slots below to tell whether the window still shows the session this run works
    // on: new_session can replace it while the run is still ending, and late figures or reports
    // must not land in the new one's chart and view.
    const SessionPtr run_session = run->session();
    // The piece is acknowledged after it has been appended. Without that call the stream would
    // come to a halt once the limit of 64 pieces was waiting.
    connect(run, &Run::token, this, [this, run](const QString &model, const QString &text) {
        on_token(model, text);
        run->piece_consumed();
    });
    connect(run, &Run::turn_started, this, &ConversationControl::on_turn_started);
    connect(run, &Run::turn_finished, this, &ConversationControl::on_turn_finished);
    connect(run, &Run::status, _window.status_label, &QLabel::setText);
    // A remark may go in once the worker has really paused, never in the middle of a turn.
    connect(run, &Run::status, this, [this, run_session](const QString &text) {
        if (run_session != _window.current_session) return;
        // Both tests are needed: the "Paused" status may arrive after the user has pressed Resume,
        // when the button reads "Pause" again, and must not open the remark field then. Any other
        // status text clears the flag.
        _paused = text == QLatin1String("Paused") && _window.pause_btn->text() == QLatin1String("Resume");
        update_remark_entry();
    });
    connect(run, &Run::error, this, &ConversationControl::on_worker_error);
    // A server failed in the middle of a request: it starts again on another one. A turn or the
    // conclusion streams again from its start under its own heading; a verdict shows no block.
    const auto streaming = std::make_shared<QString>();
    // The shared string names the block that text is streaming into. A turn or a conclusion sets
    // it, judging empties it, and it is freed with the last slot that holds it.
    connect(run, &Run::turn_started, this, [streaming](const QString &model) { *streaming = model; });
    connect(run, &Run::judging_started, this, [streaming] { streaming->clear(); });
    // The heading loses its last character here just as it does for begin_turn, so restart_turn is
    // given the same string the block was begun with.
    connect(run, &Run::conclusion_started, this,
            [streaming](const QString &judge) { *streaming = conclusion_heading(judge).chopped(1); });
    connect(run, &Run::moved, this,
            [this, streaming](const QString &model, const QString &server, const QString &reason) {
                const QString text = QStringLiteral("%1 moved to %2: %3").arg(model, server, reason);
                // Empty during judging and before the first turn, when there is no streamed block
                // to begin again.
                if (streaming->isEmpty())
                    _window.chat->show_note(text);
                else
                    _window.chat->restart_turn(*streaming, text);
                _window.status_label->setText(text);
            });
    RoundProgress *progress = _window.round_progress;
    connect(run, &Run::round_started, progress,
            [progress](const QStringList &models) { progress->start(models); });
    connect(run, &Run::answer_progress, progress, &RoundProgress::update_answer);
    connect(run, &Run::round_ended, progress, &RoundProgress::finish);
    // Bound to ended as well as round_ended, so a run that ends in the middle of a round still
    // closes the progress display. After a full round finish is called twice.
    connect(run, &Run::ended, progress, &RoundProgress::finish);
    connect(run, &Run::round_measured, this, [this, run_session](const RoundFigures &figures) {
        if (run_session == _window.current_session) _window.agreement_chart->add_round(figures);
    });
    // Qt calls slots in the order they were connected, so the ended slots bound in here have reset
    // the turn status before the one below writes the final status line.
    _connect_turn_events(run);
    // Messages up to here are in the view; a report the run appends is shown when it comes.
    const auto shown = std::make_shared<qsizetype>(run_session->lock()->messages.size());
    // The count is shared, not copied, because the conclusion's slots move it on and the ended
    // slot reads it. With 5 messages at the start and a report as the sixth, index 5 is shown at
    // the conclusion, the count becomes 6, and the end does not show it again.
    _connect_judge_events(run, run_session, shown);
    connect(run, &Run::ended, this, [this, run_session, shown](const RunOutcome &outcome) {
        if (run_session == _window.current_session) {
            const Session ended = run_session->snapshot();
            _window.agreement_chart->mark_verdict(verdict_round(ended));
            _show_reports(ended, *shown);
        }
        on_worker_completed(outcome);
    });

    _window.start_btn->setEnabled(false);
    _window.pause_btn->setEnabled(true);
    _window.stop_btn->setEnabled(true);
    _window.pause_btn->setText(QStringLiteral("Pause"));
    _window.status_label->setText(QStringLiteral("Running"));
    // The flags are set before update_remark_entry, which reads them: a run that has just started
    // closes both the remark field and the conclude button.
    _going = true;
    // Otherwise the closing notice and status line of this run could name the judge of the one
    // before.
    _concluded_by.clear();
    _paused = false;
    update_remark_entry();
}

void ConversationControl::_show_reports(const Session &session, qsizetype shown)
{
    for (qsizetype n = shown; n < session.messages.size(); ++n) {
        const Message &message = session.messages.at(n);
        // Other messages are passed over because they have their own way into the view: turns and
        // conclusions stream in, and remarks are appended by add_remark. Adding them here would
        // show them twice.
        if (message.role == QLatin1String("report") && !is_conclusion(message))
            _append_message_block(message);
    }
}

void ConversationControl::_connect_judge_events(Run *run, const SessionPtr &run_session,
                                                const std::shared_ptr<qsizetype> &shown)
{
    TurnStatus *status = _turn_status;
    ConversationView *chat = _window.chat;
    // A new turn clears the activity text that judging or a conclusion left in the status.
    connect(run, &Run::turn_started, status, [status] { status->set_activity(QString()); });
    connect(run, &Run::judging_started, status, [status](const QString &judge, int round) {
        status->set_activity(judging_status(judge, round));
    });
    connect(run, &Run::judged, this, [this, chat, run_session](const JudgedRound &round) {
        chat->show_judged_round(round);
        // A round can be reported as judged without a verdict, so the verdict is tested before its
        // confidence is read; the chat shows the round either way.
        if (run_session == _window.current_session && round.verdict)
            _window.agreement_chart->add_judge_confidence(round.round, round.verdict->confidence);
    });
    connect(run, &Run::judge_fallback, chat,
            [chat](const QString &judge) { chat->show_note(fallback_text(judge)); });
    connect(run, &Run::conclusion_started, this,
            [this, status, chat, run_session, shown](const QString &judge) {
                status->set_activity(conclusion_status(judge));
                // The report the verdict made comes before the conclusion. The conclusion itself may be
                // stored already; it is shown as it streams.
                if (run_session == _window.current_session) {
                    // One snapshot serves both the reports and the new count. If the session were
                    // read twice, a message appended in between would be counted as shown without
                    // having been looked at.
                    const Session now = run_session->snapshot();
                    _show_reports(now, *shown);
                    *shown = now.messages.size();
                }
                chat->begin_turn(conclusion_heading(judge).chopped(1));
            });
    connect(run, &Run::conclusion_finished, this,
            [this, run, chat, run_session, shown](const QString &judge) {
                chat->settle();
                if (run_session == _window.current_session) _concluded_by = judge;
                // The conclusion is in the view as it streamed.
                *shown = run_session->lock()->messages.size();
                if (run_session != _window.current_session || !run->saved()) return;
                _window.refresh_sessions();
            });
    connect(run, &Run::conclusion_failed, chat, [chat](const QString &judge, const QString &reason) {
        chat->show_note(QStringLiteral("%1 wrote no conclusion: %2").arg(judge, reason));
    });
}

void ConversationControl::pause_resume()
{
    if (!running()) return;
    // The button's label records whether a pause has been asked for. _paused is a different thing:
    // it is set later, when the run reports that it has paused.
    if (_window.pause_btn->text() == QLatin1String("Pause")) {
        _run->pause();
        _window.pause_btn->setText(QStringLiteral("Resume"));
        _window.status_label->setText(QStringLiteral("Pause requested"));
    } else {
        _run->resume();
        _window.pause_btn->setText(QStringLiteral("Pause"));
        _window.status_label->setText(QStringLiteral("Running"));
        // Cleared with the click, so the remark field closes without waiting for the run's next
        // status.
        _paused = false;
    }
    update_remark_entry();
}

void ConversationControl::stop()
{
    if (!running()) return;
    // _going and the buttons are left alone here; they change when the run's ended signal reaches
    // on_worker_completed.
    _run->stop();
    _turn_status->reset();
    _window.status_label->setText(QStringLiteral("Stopping…"));
    _paused = false;
    update_remark_entry();
}

void ConversationControl::on_turn_started(const QString &model)
{
    _window.chat->begin_turn(model);
}

void ConversationControl::on_token(const QString &, const QString &text)
{
    // Relies on on_turn_started or the conclusion's slot having opened a block first; the model's
    // name is not used to choose one.
    _window.chat->append_piece(text);
}

void ConversationControl::on_turn_finished()
{
    _window.chat->settle();
    update_remark_entry();
    // The run saved its session; a failure is told after this.
    if (_run && !_run->saved()) return;
    _window.refresh_sessions();
    _window._update_status();
}

void ConversationControl::_notice_run_end(const QString &error, const RunOutcome &outcome)
{
    if (!run_end_wants_notice(_window.isVisible(), _window.isMinimized(), _window.isActiveWindow())) return;
    RunEnd end;
    end.mode = _window.mode_combo->currentText();
    end.error = error;
    // With an error only the mode and the error text are filled in, and the other fields keep
    // their defaults.
    if (error.isEmpty()) {
        // A conclusion asked for alone leaves the session's earlier outcome as it was.
        if (!outcome.conclude_only) {
            // The lock is a temporary that lasts to the end of the statement, long enough for the
            // reason to be copied.
            end.reason = _window.current_session->lock()->completion_reason;
            // The turn limit is read off the status line, so the notice must be made before
            // on_worker_completed writes its own text there, and this wording must stay in step
            // with the run's status text.
            end.limit = _window.status_label->text().startsWith(QLatin1String("Maximum turns reached"));
        }
        const QList<RoundFigures> &rounds = _window.agreement_chart->figures();
        // The round number is taken from the last figure, not from the length of the list: figures
        // for rounds 4, 5 and 6 give 6.
        end.rounds = rounds.isEmpty() ? 0 : rounds.constLast().round;
        end.concluded_by = _concluded_by;
    }
    const QString text = run_end_notice(end);
    if (!text.isEmpty()) _window.notifier->notify(text);
}

void ConversationControl::on_worker_error(const QString &message)
{
    // Told before the box opens: the box waits for the user, who may be elsewhere.
    _notice_run_end(message, RunOutcome());
    // Keeps on_worker_completed from giving a second notice and makes it word a missing reply as
    // an error. It is set before the box opens, because the box's event loop may deliver ended
    // while it is still up.
    _error_noticed = true;
    // The status line says that the run ended while the box is still open.
    _turn_status->reset();
    // Written after the reset, since TurnStatus sends its text to this same label.
    _window.status_label->setText(QStringLiteral("Stopped by an error"));
    QMessageBox::critical(&_window, QStringLiteral("Tavrin"), message);
}

void ConversationControl::_connect_turn_events(Run *run)
{
    TurnStatus *status = _turn_status;
    ConversationView *chat = _window.chat;
    // Drops whatever the last run left in the status before this run's events arrive.
    status->reset();
    connect(run, &Run::waiting_started, status, &TurnStatus::waiting_started);
    connect(run, &Run::waiting_finished, status, &TurnStatus::waiting_finished);
    connect(run, &Run::thinking_started, this, [chat, status](const QString &model) {
        chat->begin_thinking(model);
        status->thinking_started(model);
    });
    connect(run, &Run::thinking_finished, this, [chat, status](const QString &model) {
        chat->end_thinking();
        status->thinking_finished(model);
    });
    connect(run, &Run::turn_figures, this,
            [chat](const QString &, const TurnFigures &figures) { chat->show_turn_figures(figures); });
    connect(run, &Run::context_too_long, this,
            [chat, status](const QString &model, qint64 needed_tokens, qint64 context_length) {
                chat->show_context_warning(model, needed_tokens, context_length);
                status->context_too_long(model);
            });
    connect(run, &Run::ended, status, &TurnStatus::reset);
    // A run may end while a model is still thinking, with no thinking_finished to follow, so the
    // end closes the thinking display too.
    connect(run, &Run::ended, chat, &ConversationView::end_thinking);
}

void ConversationControl::on_worker_completed(const RunOutcome &outcome)
{
    _window.start_btn->setEnabled(true);
    // Pause and Stop can be clicked with no run going; their handlers return at once in that case.
    _window.pause_btn->setEnabled(true);
    _window.stop_btn->setEnabled(true);
    _window.pause_btn->setText(QStringLiteral("Pause"));
    _window.chat->settle();
    _window.chat->end_turn_without_reply(_error_noticed
                                             ? QStringLiteral("no reply: the run stopped on an error")
                                             : QStringLiteral("no reply"));
    _going = false;
    _paused = false;
    update_remark_entry();
    if (!_error_noticed) _notice_run_end(QString(), outcome);
    // Cleared only now, after both the wording of the missing reply and the choice of notice have
    // read it, so the next run starts without it.
    _error_noticed = false;
    // A failed save ends the method here: the session list is not refreshed, and the status line
    // keeps the failure instead of the outcome.
    if (!outcome.saved) {
        show_save_failure(outcome.save_error);
        return;
    }
    _window.refresh_sessions();
    // Only "consensus" and "stalled" get a sentence of their own; for any other reason text stays
    // empty and _update_status sees to the status.
    const QString reason = _window.current_session->lock()->completion_reason;
    QString text;
    if (reason == QLatin1String("consensus"))
        text = QStringLiteral("Conversation concluded by consensus");
    else if (reason == QLatin1String("stalled"))
        text = QStringLiteral("Conversation concluded: discussion stalled");
    // The worker's last status already notes a conclusion it wrote after any other outcome.
    if (!text.isEmpty())
        _window.status_label->setText(_concluded_by.isEmpty() ? text : with_conclusion(text, _concluded_by));
    else
        _window._update_status();
}

void ConversationControl::render_session()
{
    // The blocks are built from a snapshot, so the session is not kept locked while the view draws
    // them.
    _window.chat->show_session(view_blocks(_window.current_session->snapshot()));
    _window._update_status();
    update_remark_entry();
}

void ConversationControl::clear_view()
{
    _window.chat->clear();
    // The chart of the cleared conversation goes with it; the next round or load draws it again.
    _window.agreement_chart->clear();
    _window.status_label->setText(QStringLiteral("Conversation view cleared. Session data preserved."));
}

void ConversationControl::copy_chat()
{
    _window.chat->settle();
    QGuiApplication::clipboard()->setText(_window.chat->toPlainText());
    _window.status_label->setText(QStringLiteral("Visible conversation copied"));
}

bool ConversationControl::remark_allowed() const
{
    if (_window.current_session->lock()->messages.isEmpty()) return false;
    // With no run going a remark is allowed whatever _paused says; during a run only a real pause
    // allows it.
    return !_going || _paused;
}

void ConversationControl::update_remark_entry()
{
    // Both answers are worked out afresh from the flags and the messages, so call this after
    // changing any of them.
    _window.remark_entry->setEnabled(remark_allowed());
    _window.conclude_btn->setEnabled(conclude_allowed());
}

void ConversationControl::add_remark(const QString &text)
{
    const QString remark = text.trimmed();
    // Asked again here, because the entry's enabled state dates from the last update_remark_entry
    // and the run may have moved on since.
    if (remark.isEmpty() || !remark_allowed()) return;
    const Message message(QStringLiteral("user"), remark);
    {
        // The inner scope releases the lock before autosave, which locks the same session again.
        auto session = _window.current_session->lock();
        session->messages.append(message);
        session->touch();
    }
    _append_message_block(message);
    // If the save fails the remark still stands in the session and in the view; only the refresh
    // of the list is left out.
    if (!autosave(_window.current_session)) return;
    _window.refresh_sessions();
}

void ConversationControl::_append_message_block(const Message &message)
{
    // A session of one message lets view_blocks do the work, so an appended block gets the same
    // label and accent as one drawn by render_session. It gives one block for each message, so
    // constFirst has one to return.
    Session single;
    single.messages.append(message);
    _window.chat->append_message(view_blocks(single).constFirst());
}
