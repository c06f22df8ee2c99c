#pragma once

#include "core/server/ollama_client.h"
#include "core/server/server_pool.h"
#include "core/session/shared_session.h"
#include "core/store/session_manager.h"
#include "gui/chart/agreement_chart.h"
#include "gui/conversation/conversation_view.h"
#include "gui/window/desktop_notifier.h"
#include "gui/models/judge_box.h"
#include "gui/models/model_chip.h"
#include "gui/models/model_row.h"
#include "gui/conversation/remark_entry.h"
#include "gui/conversation/round_progress.h"
#include "gui/models/rounds_box.h"
#include "gui/window/run_end_notice.h"
#include "gui/sessions/session_search.h"
#include "gui/sessions/session_sidebar.h"
#include "gui/conversation/turn_status.h"
#include "workers/conversation_worker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>
#include <functional>
#include <memory>

// The application's only window: prompt panel, model row, session sidebar, live view, tray.
// Slots stay thin: decisions live in tested core code.
class ConversationPane;
class PromptPanel;
class QSplitter;
class SessionsPane;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The client defaults to the server OLLAMA_HOST names, or the local one; tests hand in one for
    // their fake server.
    explicit MainWindow(std::shared_ptr<OllamaClient> client = nullptr);
    ~MainWindow() override;

    // Seams for the file dialogs, so tests can answer them: (parent, caption, proposed name or
    // folder, filter) -> chosen path, empty when cancelled.
    using PathDialog = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;
    PathDialog ask_save_path;
    PathDialog ask_open_path;
    // Seam for the Servers dialog: (the servers in order) -> the list the user leaves it with.
    std::function<QStringList(const QStringList &)> ask_servers;
    // Seam for the desktop's system tray; defaults to QSystemTrayIcon::isSystemTrayAvailable.
    std::function<bool()> tray_available;
    // Seam for where a theme's style sheet is read: (theme name) -> file path; defaults to
    // resource_path(theme_sheet(name)).
    std::function<QString(const QString &)> sheet_file;

    // Model row (model chips)
    QStringList selected_models() const;
    // Stable sort by (position in previous_order, or for a name not there the number of distinct
    // names in it; then the lower-case name by code point). Names shown before come first in their
    // previous order, new ones follow alphabetically. An empty previous_order keeps the order.
    static void sort_by_previous_order(QStringList &names, const QStringList &previous_order);
    static void sort_by_previous_order(QList<DraggableModelChip *> &chips, const QStringList &previous_order);

    static QString _make_title(const QString &topic);
    static QString _escape(const QString &text);
    // The live view's HTML of a whole session (the blocks joined), as render_session sets it.
    static QString session_html(const Session &session);

public:
    void refresh_sessions();
    void restore_window();
    void exit_application();

    void refresh_models();
    void update_model_count();
    // The Servers dialog; a changed list is kept in the settings and asked for its models.
    void open_servers();
    // The servers of the next run and refresh: the user's list, or the client's server alone.
    std::shared_ptr<ServerPool> server_pool() const;
    // The servers the user set up, in order; empty while there is only the client's.
    QStringList server_addresses;

    void new_session(bool initial = false);
    void start_conversation();
    void pause_resume();
    void stop_conversation();
    // Asks the judge for the session's conclusion, on a worker thread like a run.
    void conclude();
    void render_session();
    void clear_view();
    void copy_chat();

    void save_json();
    void save_html();
    void open_session();
    // The session as Markdown: to a file the user chooses, or to the clipboard.
    void save_markdown();
    void copy_markdown();
    void load_session(const Session &session);
    void load_sidebar_session(QListWidgetItem *item);
    void delete_session();

    void apply_theme(const QString &name);
    // Messages drawn as Markdown or as typed; remembered in the settings file. Redraws the view
    // unless a run is going, whose next turn then follows the choice.
    void set_rendered(bool rendered);

    // The warning of a model list that could not be fetched: the failure, then what to do.
    static QString unavailable_text(const QString &reason);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

public:
    std::shared_ptr<OllamaClient> client;
    SessionManager session_manager;
    SessionPtr current_session;
    std::unique_ptr<ConversationWorker> worker;
    bool _really_quit = false;
    // The model row widget; _model_boxes is its list of chips, models_container and
    // models_layout its inner widget and layout.
    ModelRow *const model_row;
    QList<DraggableModelChip *> &_model_boxes;
    QIcon app_icon;
    QSystemTrayIcon *tray = nullptr;
    // Tells the desktop when a run ends out of the user's sight; a click brings the window back.
    DesktopNotifier *notifier = nullptr;

    QComboBox *theme_combo = nullptr;
    QTextEdit *topic_edit = nullptr;
    QWidget *models_container = nullptr;
    QHBoxLayout *models_layout = nullptr;
    QPushButton *refresh_models_btn = nullptr;
    QPushButton *servers_btn = nullptr;
    QComboBox *mode_combo = nullptr;
    QSpinBox *max_turns = nullptr;
    QCheckBox *unlimited_box = nullptr;
    QCheckBox *end_consensus_box = nullptr;
    JudgeBox *judge_combo = nullptr;
    QCheckBox *judge_check_box = nullptr;
    RoundsBox *rounds_combo = nullptr;
    RoundProgress *round_progress = nullptr;
    QPushButton *start_btn = nullptr;
    QPushButton *pause_btn = nullptr;
    QPushButton *stop_btn = nullptr;
    QPushButton *conclude_btn = nullptr;
    QPushButton *clear_btn = nullptr;
    QPushButton *copy_btn = nullptr;
    QPushButton *save_json_btn = nullptr;
    QPushButton *save_html_btn = nullptr;
    QPushButton *save_markdown_btn = nullptr;
    QPushButton *copy_markdown_btn = nullptr;
    SessionSidebar *session_list = nullptr;
    // The search field above the session list, with its match count and indexing progress.
    SessionSearch *session_search = nullptr;
    QPushButton *new_btn = nullptr;
    QPushButton *open_btn = nullptr;
    QPushButton *delete_btn = nullptr;
    ConversationView *chat = nullptr;
    QCheckBox *rendered_box = nullptr;
    AgreementChart *agreement_chart = nullptr;
    // The user's remark between turns, under the view.
    RemarkEntry *remark_entry = nullptr;
    QLabel *status_label = nullptr;
    QLabel *turn_label = nullptr;
    QLabel *next_label = nullptr;
    QLabel *model_count_label = nullptr;

    // The panels the window is made of; the controls above are theirs.
    PromptPanel *prompt_panel = nullptr;
    SessionsPane *sessions_pane = nullptr;
    ConversationPane *conversation_pane = nullptr;
    // The sessions pane beside the conversation pane.
    QSplitter *sessions_splitter = nullptr;
    static constexpr int DEFAULT_SIDEBAR_WIDTH = 260;
    // The sessions pane's width as the user left it; 0 while never moved.
    int sidebar_width = 0;

    // A worker runs: one is held and its thread is running.
    bool worker_running() const;

    void _build_ui();
    void _build_tray();
    void _tray_activated(QSystemTrayIcon::ActivationReason reason);
    void _move_model_chip(DraggableModelChip *chip, int cursor_x);
    // Opens the participant editor of a chip's model (window-modal); its OK changes the current
    // session through set_participant.
    void edit_participant(DraggableModelChip *chip);
    // Stores a participant's settings in the current session (the defaults remove them), shows them
    // on the chips and autosaves a session that has entries.
    void set_participant(const QString &model, const ParticipantSettings &settings);
    // Every chip shows the current session's settings of its model.
    void _show_participants();
    void _update_status();
    bool _prepare_session();

    // Appends the user's remark to the current session as a "user" message without a model,
    // autosaves and shows it; the next turn's prompt carries it. Blank text does nothing.
    void add_remark(const QString &text);
    // Remarks are taken while the current session has messages and no worker runs, or the
    // worker has paused between turns.
    bool remark_allowed() const;
    void _update_remark_entry();
    // A conclusion can be asked for while the session holds replies and no run goes.
    bool conclude_allowed() const;

    void on_turn_started(const QString &model);
    void on_token(const QString &model, const QString &text);
    void on_turn_finished(const QString &model, const QString &content);
    void on_worker_error(const QString &message);
    void on_worker_completed();
    // A notification of a run's end, unless the user is looking at the window.
    void _notice_run_end(const RunEnd &end);
    bool _conclude_only = false; // the run writes a conclusion and nothing else
    bool _error_noticed = false; // the run's error was told already
    // Waiting, thinking, figures and the context warning of each turn, to the view and the status line.
    void _connect_turn_events(ConversationWorker *run);
    // The judge's lines, its confidence on the chart and the conclusion as it streams.
    // shown: the session's messages up to there are in the view.
    void _connect_judge_events(ConversationWorker *run, const SessionPtr &run_session,
                               const std::shared_ptr<qsizetype> &shown);
    // Connects a worker of the current session to the window and starts it.
    void _launch(std::unique_ptr<ConversationWorker> run);
    TurnStatus *turn_status = nullptr;

    // The style-sheet file of a theme, relative to the resource base directory.
    static QString theme_sheet(const QString &name);
    // The settings file's object; an empty object when the file cannot be used.
    QJsonObject _settings() const;
    void _load_settings();
    // The remembered sizes of the panes.
    void _load_layout(const QJsonObject &settings);
    void _save_settings();

    // Autosaves a session under its lock; a failure is shown (critical box, status line) and
    // reported as false so the caller ends its operation at that step.
    bool _autosave(const SessionPtr &session);

private:
    // Save JSON and Save HTML differ only in the suffix, the filter and the writer.
    void _save_current(const QString &suffix, const QString &filter,
                       const std::function<void(Session &, const QString &)> &write);
    bool _autosave_failure_shown = false;
    // Set while the constructor runs; a failed model refresh then keeps its box for the first show.
    bool _constructing = true;
    QString _start_warning;

    QWidget *_build_header();
    void _build_panels();
    void _connect_panels();
    QWidget *_build_splitter();
    // Writes the settings a moment after a boundary moved.
    QTimer _layout_save_timer;
    QWidget *_build_status();
    // Keyboard: shortcuts (named in the tool tips) and what a screen reader says for each control.
    void _build_shortcuts();
    // Placeholders in the theme's text colour, as faint as 4.5:1 contrast allows.
    void _fit_placeholders();
    void _name_controls();
    // Appends one message's block to the end of the view, as a full drawing would show it.
    void _append_message_block(const Message &message);
    // The worker said it has paused between turns (its status "Paused").
    bool _worker_paused = false;
    // From Start until the worker's completed(): its thread may still be ending after that.
    bool _run_going = false;
    QString _concluded_by; // the judge that wrote the conclusion in the current session's last run
    void _add_model_chip(const QString &name, bool checked);
    // Fills the window from a model listing, however it arrived: the chips in the user's order (with
    // where each model lives when say_where), the Judge box, the settings marks, the tab order, the
    // count and the next speaker.
    void _show_models(const ModelSpread &listing, bool say_where, const QSet<QString> &selected,
                      const QStringList &previous_order);
    // The model list failed: a warning box now, or once the window shows.
    void _warn_unavailable(const QString &reason, bool wait_for_window);
    // Where each listed model lives (the first server that has it): its settings are asked there.
    QHash<QString, QString> _model_homes;
    std::shared_ptr<const OllamaClient> _home_client(const QString &model) const;
    // Several servers: their model lists arrive together, off the GUI thread; the latest ask wins.
    void _refresh_from_servers(const std::shared_ptr<ServerPool> &pool, const QSet<QString> &selected,
                               const QStringList &previous_order);
    quint64 _model_refresh = 0;
    // Tab goes from top to bottom; through the chips in row order, between the topic and Refresh Models.
    void _chain_tab_order();
};
