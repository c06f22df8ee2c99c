#pragma once

#include "core/server/ollama_client.h"
#include "core/server/server_pool.h"
#include "core/session/shared_session.h"
#include "core/store/session_manager.h"
#include "gui/chart/agreement_chart.h"
#include "gui/conversation/conversation_view.h"
#include "gui/conversation/remark_entry.h"
#include "gui/conversation/round_progress.h"
#include "gui/conversation/turn_status.h"
#include "gui/models/judge_box.h"
#include "gui/models/model_chip.h"
#include "gui/models/model_row.h"
#include "gui/models/rounds_box.h"
#include "gui/sessions/session_search.h"
#include "gui/sessions/session_sidebar.h"
#include "gui/window/desktop_notifier.h"
#include "workers/conversation_worker.h"
#include "workers/run.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <functional>
#include <memory>

class ConversationControl;
class ConversationPane;
class ModelListing;
class PromptPanel;
class QSplitter;
class SessionCommands;
class SessionsPane;
class WindowSettings;

// The application's only window. It composes its panels (prompt, sessions, conversation) and the
// parts that own what the controls do: the model listing with the participants' settings
// (ModelListing), the session commands (SessionCommands), the run and its drawing
// (ConversationControl) and the settings with the themes (WindowSettings). It keeps the names of
// its controls and operations; each operation hands over to the part that owns it.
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
    static void sort_by_previous_order(QStringList &names, const QStringList &previous_order);
    static void sort_by_previous_order(QList<DraggableModelChip *> &chips, const QStringList &previous_order);

    static QString _make_title(const QString &topic);
    static QString _escape(const QString &text);
    // The live view's HTML of a whole session (the blocks joined), as render_session sets it.
    static QString session_html(const Session &session);
    // The style-sheet file of a theme, relative to the resource base directory.
    static QString theme_sheet(const QString &name);

    void refresh_sessions();
    void restore_window();
    void exit_application();

    void refresh_models();
    void update_model_count();
    void _update_status();
    void _move_model_chip(DraggableModelChip *chip, int cursor_x);
    // The Servers dialog; a changed list is kept in the settings and asked for its models.
    void open_servers();
    // The servers of the next run and refresh: the user's list, or the client's server alone.
    std::shared_ptr<ServerPool> server_pool() const;
    void edit_participant(DraggableModelChip *chip);
    void set_participant(const QString &model, const ParticipantSettings &settings);

    void new_session(bool initial = false);
    void start_conversation();
    void pause_resume();
    void stop_conversation();
    void render_session();
    void clear_view();
    void copy_chat();
    void add_remark(const QString &text);
    bool remark_allowed() const;
    void on_token(const QString &model, const QString &text);
    void on_worker_completed();

    void save_json();
    void save_html();
    void open_session();
    // Puts a session into the window: the controls, the chips' order and checks, the view, the
    // chart, the autosave and the sidebar.
    void load_session(const Session &session);
    void load_sidebar_session(QListWidgetItem *item);
    void delete_session();

    void apply_theme(const QString &name);
    // Messages drawn as Markdown or as typed; remembered in the settings file.
    void set_rendered(bool rendered);

    // The worker of the last run started, if any.
    ConversationWorker *worker() const;
    // The last run started, if any. Its signals come on this thread, so a listener connected
    // right after Start hears every one of them.
    Run *run() const;
    // A worker runs: one is held and its thread is running.
    bool worker_running() const;

    std::shared_ptr<OllamaClient> client;
    SessionManager session_manager;
    SessionPtr current_session;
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
    // Waits, thinking and the judge's activity of a run, to the status line.
    TurnStatus *turn_status = nullptr;

    // The conversation panel; the view, the chart and the remark entry above are its.
    ConversationPane *conversation_pane = nullptr;
    // The sessions pane beside the conversation pane.
    QSplitter *sessions_splitter = nullptr;
    // The sessions pane's width as the user left it; 0 while never moved.
    int sidebar_width = 0;

private:
    // The parts that own what the controls do; the two of the window's own folder reach its
    // controls directly.
    friend class ConversationControl;
    friend class WindowSettings;
    ModelListing *const model_listing;
    // The other panels the window is made of; the controls above are theirs.
    PromptPanel *prompt_panel = nullptr;
    SessionsPane *sessions_pane = nullptr;
    static constexpr int DEFAULT_SIDEBAR_WIDTH = 260;

public:
    // The servers the user set up, in order; empty while there is only the client's.
    QStringList &server_addresses;

private:
    SessionCommands *session_commands = nullptr;
    ConversationControl *conversation = nullptr;
    WindowSettings *settings = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Asks the judge for the session's conclusion, on a worker thread like a run.
    void conclude();
    // The session as Markdown: to a file the user chooses, or to the clipboard.
    void save_markdown();
    void copy_markdown();

    void _build_ui();
    void _build_panels();
    void _connect_panels();
    QWidget *_build_header();
    QWidget *_build_splitter();
    QWidget *_build_status();
    void _build_tray();
    void _tray_activated(QSystemTrayIcon::ActivationReason reason);
    // Keyboard: shortcuts (named in the tool tips) and what a screen reader says for each control.
    void _build_shortcuts();
    void _name_controls();
    // Tab goes from top to bottom; through the chips in row order, between the topic and Refresh Models.
    void _chain_tab_order();
    void _save_settings();
};
