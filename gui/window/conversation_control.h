#pragma once

#include "core/session/shared_session.h"
#include "gui/conversation/conversation_view.h"
#include "workers/run.h"

#include <QObject>
#include <memory>

class MainWindow;
class TurnStatus;

// The window's side of a run: resets it to a fresh session, hands the controls' choices to a Run,
// draws what the run tells it (the live view, the chart, a round's progress, the status line), sets
// the run's buttons and takes the user's remarks. What a run decides is the Run's; this only shows it.
class ConversationControl : public QObject
{
    Q_OBJECT

public:
    explicit ConversationControl(MainWindow &window);
    // The run stops and its thread ends before the widgets it draws into go.
    ~ConversationControl() override;

    // The live view's blocks of a whole session, and their HTML as render_session sets it.
    static QList<ConversationView::Block> view_blocks(const Session &session);
    static QString session_html(const Session &session);

    // The run of the last Start or Conclude, if any; it stays until the next one replaces it.
    Run *run() const { return _run.get(); }
    // A run's thread is running.
    bool running() const { return _run && _run->running(); }
    // From Start until the run's end: its thread may still be ending after that.
    bool going() const { return _going; }
    // The run said it has paused between turns.
    bool paused() const { return _paused; }
    TurnStatus *turn_status() const { return _turn_status; }

    void new_session(bool initial);
    void start();
    void pause_resume();
    void stop();
    void conclude();
    void render_session();
    void clear_view();
    void copy_chat();

    // Appends the user's remark to the current session as a "user" message without a model,
    // autosaves and shows it; the next turn's prompt carries it. Blank text does nothing.
    void add_remark(const QString &text);
    // Remarks are taken while the current session has messages and no run goes, or the run has
    // paused between turns.
    bool remark_allowed() const;
    // A conclusion can be asked for while the session holds replies and no run goes.
    bool conclude_allowed() const;
    void update_remark_entry();

    void on_turn_started(const QString &model);
    void on_token(const QString &model, const QString &text);
    void on_turn_finished();
    void on_worker_error(const QString &message);
    void on_worker_completed(const RunOutcome &outcome = RunOutcome());

    // Autosaves a session of the window (a remark, settings, a load); a failure is shown and
    // reported as false so the caller ends its operation at that step.
    bool autosave(const SessionPtr &session);
    // The status line and one box at a time: a failing disk would otherwise stack a box per turn.
    void show_save_failure(const QString &reason);

private:
    // A new run of the current session, wired to the window (not started).
    std::unique_ptr<Run> _make_run();
    // Takes over a started run: its buttons and the status line.
    void _started(std::unique_ptr<Run> run);
    void _connect_turn_events(Run *run);
    // The judge's lines, its confidence on the chart and the conclusion as it streams.
    // shown: the session's messages up to there are in the view.
    void _connect_judge_events(Run *run, const SessionPtr &run_session,
                               const std::shared_ptr<qsizetype> &shown);
    // Reports the run appended after `shown` (a consensus verdict), as a full drawing would show them.
    void _show_reports(const Session &session, qsizetype shown);
    // Appends one message's block to the end of the view, as a full drawing would show it.
    void _append_message_block(const Message &message);
    // A notification of a run's end, unless the user is looking at the window.
    void _notice_run_end(const QString &error, const RunOutcome &outcome);

    MainWindow &_window;
    std::unique_ptr<Run> _run;
    TurnStatus *_turn_status = nullptr;
    bool _going = false;
    bool _paused = false;
    bool _error_noticed = false; // the run's error was told already
    QString _concluded_by;       // the judge that wrote the conclusion in the current session's last run
    bool _save_failure_shown = false;
};
