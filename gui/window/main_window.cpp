/*
 * Builds the main window, wires its parts together and passes the user's actions on to the part
 * that owns each of them. Runs go to ConversationControl, files to SessionCommands, models and
 * servers to ModelListing, and theme and layout to WindowSettings. What they share is
 * current_session, which is replaced as a whole when a session is loaded and is read under its
 * lock. The parts therefore get functions that fetch the current pointer, not the pointer itself.
 * Construction order matters: widgets first, then the tray, the settings, the models and the first
 * session.
 */
#include "gui/window/main_window.h"

#include "gui/models/model_listing.h"
#include "gui/models/servers_dialog.h"
#include "gui/sessions/session_commands.h"
#include "gui/widgets/elided_label.h"
#include "gui/widgets/topic_edit.h"
#include "gui/window/conversation_control.h"
#include "gui/window/conversation_pane.h"
#include "gui/window/prompt_panel.h"
#include "gui/window/sessions_pane.h"
#include "gui/window/window_settings.h"
#include "utils/paths.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace {

// A missing file gives a null icon instead of one that points nowhere; _build_header tests for
// that and leaves the logo label empty.
QIcon load_app_icon()
{
    const QString path = resource_path(QStringLiteral("app_icon.png"));
    return QFileInfo::exists(path) ? QIcon(path) : QIcon();
}

} // namespace

// A null client_ makes the window create its own client with the address taken from the
// environment. The listing receives a function for the session because load_session puts another
// object into current_session; a pointer copied here would keep showing the old one.
MainWindow::MainWindow(std::shared_ptr<OllamaClient> client_)
    : QMainWindow(nullptr),
      client(client_ ? std::move(client_)
                     : std::make_shared<OllamaClient>(OllamaClient::address_from_environment())),
      current_session(make_shared_session()), model_row(new ModelRow(this)), _model_boxes(model_row->chips()),
      model_listing(new ModelListing(
          client, [this] { return current_session; }, this)),
      server_addresses(model_listing->server_addresses)
{
    // The questions put to the user and the system are held as functions, so that a caller can put
    // others in their place. Code in this window asks through these members instead of calling the
    // dialogs directly.
    ask_save_path = [](QWidget *parent, const QString &caption, const QString &name, const QString &filter) {
        return QFileDialog::getSaveFileName(parent, caption, name, filter);
    };
    ask_open_path = [](QWidget *parent, const QString &caption, const QString &folder,
                       const QString &filter) {
        return QFileDialog::getOpenFileName(parent, caption, folder, filter);
    };
    tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // The result of exec() is not looked at: however the dialog was closed, what its addresses()
    // returns afterwards is the answer.
    ask_servers = [this](const QStringList &addresses) {
        ServersDialog dialog(addresses, this);
        dialog.exec();
        return dialog.addresses();
    };
    sheet_file = [](const QString &name) { return resource_path(theme_sheet(name)); };

    setWindowTitle(QStringLiteral("Tavrin"));
    // The wanted size, which the next step fits to the screen. An available area of 1366 by 768
    // leaves 1350 by 720, so the window becomes 1280 by 720. With 1024 by 600 the remainder is
    // 1008 by 552, and the lower bound raises the height to give 1008 by 680.
    resize(1280, 820);
    // A smaller screen gets a window that fits it, frame and title bar included.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        resize(
            size().boundedTo(screen->availableGeometry().size() - QSize(16, 48)).expandedTo(QSize(980, 680)));
    setMinimumSize(980, 680);
    // Loaded before the interface is built, because the header draws the icon and the tray icon is
    // created with it.
    app_icon = load_app_icon();
    setWindowIcon(app_icon);

    // Creates the settings, model_listing's widgets and the conversation that the following calls
    // use, so nothing below may move above it.
    _build_ui();
    _build_tray();
    settings->load();
    model_listing->refresh(true);
    // Runs while current_session is still the fresh one without a file: nothing is marked.
    refresh_sessions();
    new_session(true);
    // The fresh session's "Ready" must not hide that the server is missing.
    if (model_listing->has_start_warning()) status_label->setText(QStringLiteral("Ollama unavailable"));
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Every showing of the window comes through here, also a return from the tray; without a
    // pending warning there is nothing to do. The text is fetched only when the timer fires, and
    // if it is empty by then no box opens.
    if (!model_listing->has_start_warning()) return;
    // Once the window is on screen, the box opens over it.
    QTimer::singleShot(0, this, [this] {
        const QString text = model_listing->take_start_warning();
        if (!text.isEmpty()) QMessageBox::warning(this, QStringLiteral("Ollama"), text);
    });
}

// The run stops and joins its thread before the widgets it draws into go.
MainWindow::~MainWindow()
{
    // Done in the body on purpose: the window's own members, current_session among them, are
    // destroyed only after the body ends, and the child widgets after those. A run that is still
    // drawing or reading the session would otherwise reach into destroyed objects.
    delete conversation;
}

// The order is fixed by what each step uses. The splitter takes panes that _build_panels creates,
// the connections and shortcuts need the buttons, and the tab order comes last because Qt links
// only widgets that are already in the same window, which setCentralWidget brings about.
void MainWindow::_build_ui()
{
    auto *central = new QWidget;
    auto *root = new QVBoxLayout(central);
    root->setContentsMargins(6, 4, 6, 4);
    root->setSpacing(4);
    _build_panels();
    root->addWidget(prompt_panel, 0);
    root->addWidget(_build_splitter(), 1);
    setCentralWidget(central);
    _connect_panels();
    _build_shortcuts();
    _name_controls();
    _chain_tab_order();
}

// Creates the panels and the objects that work on them. The window's members for single controls
// are second pointers to widgets that live in the panels, so replacing a widget in a panel means
// updating the pointer here too.
void MainWindow::_build_panels()
{
    models_container = model_row->container();
    models_layout = model_row->row_layout();
    // The two builder calls also set members: theme_combo comes from the header, status_label and
    // the figures' labels from the status. They run in no guaranteed order, so neither may depend
    // on the other. The set_widgets call further down relies on both having run.
    prompt_panel = new PromptPanel(model_row, _build_header(), _build_status());
    topic_edit = prompt_panel->topic_edit;
    refresh_models_btn = prompt_panel->refresh_models_btn;
    servers_btn = prompt_panel->servers_btn;
    mode_combo = prompt_panel->mode_combo;
    max_turns = prompt_panel->max_turns;
    unlimited_box = prompt_panel->unlimited_box;
    end_consensus_box = prompt_panel->end_consensus_box;
    rounds_combo = prompt_panel->rounds_combo;
    judge_combo = prompt_panel->judge_combo;
    judge_check_box = prompt_panel->judge_check_box;
    start_btn = prompt_panel->start_btn;
    pause_btn = prompt_panel->pause_btn;
    stop_btn = prompt_panel->stop_btn;
    conclude_btn = prompt_panel->conclude_btn;
    clear_btn = prompt_panel->clear_btn;
    copy_btn = prompt_panel->copy_btn;
    save_json_btn = prompt_panel->save_json_btn;
    save_html_btn = prompt_panel->save_html_btn;
    save_markdown_btn = prompt_panel->save_markdown_btn;
    copy_markdown_btn = prompt_panel->copy_markdown_btn;

    sessions_pane = new SessionsPane(session_manager.directory());
    session_list = sessions_pane->session_list;
    session_search = sessions_pane->session_search;
    new_btn = sessions_pane->new_btn;
    open_btn = sessions_pane->open_btn;
    delete_btn = sessions_pane->delete_btn;

    conversation_pane = new ConversationPane;
    chat = conversation_pane->chat;
    rendered_box = conversation_pane->rendered_box;
    round_progress = conversation_pane->round_progress;
    remark_entry = conversation_pane->remark_entry;
    agreement_chart = conversation_pane->agreement_chart;

    model_listing->set_widgets({this, model_row, judge_combo, status_label, model_count_label});
    model_listing->ask_servers = [this](const QStringList &addresses) { return ask_servers(addresses); };
    // Participants' settings may change while no run goes or while one is paused between turns.
    // The function reads conversation, which is created only further down, so it must not be
    // called before this method has finished.
    model_listing->settings_may_change = [this] { return !conversation->going() || conversation->paused(); };
    session_commands = new SessionCommands(
        session_manager, {this, status_label, session_list}, [this] { return current_session; }, this);
    // A wrapper rather than a copy of the member: the window's ask_save_path is looked up at each
    // question, so a function assigned to it after construction is used here as well. The open
    // path and the servers' question work the same way.
    session_commands->ask_save_path = [this](QWidget *parent, const QString &caption, const QString &name,
                                             const QString &filter) {
        return ask_save_path(parent, caption, name, filter);
    };
    session_commands->ask_open_path = [this](QWidget *parent, const QString &caption, const QString &folder,
                                             const QString &filter) {
        return ask_open_path(parent, caption, folder, filter);
    };
    // Opening a file and picking one in the sidebar both come back to the window through this
    // function, since only the window can replace current_session and redraw every panel from it.
    session_commands->load = [this](const Session &session) { load_session(session); };
    session_commands->refresh_sessions = [this] { refresh_sessions(); };
    conversation = new ConversationControl(*this);
    turn_status = conversation->turn_status();
    settings = new WindowSettings(*this);
}

void MainWindow::_connect_panels()
{
    connect(model_row, &ModelRow::chip_dragged, this, &MainWindow::_move_model_chip);
    // A changed row can alter who speaks next, because _update_status falls back to the selected
    // chips when the session names no models. It also alters the tab order, which contains each
    // chip's check box.
    const auto chips_changed = [this] {
        _update_status();
        _chain_tab_order();
    };
    connect(model_row, &ModelRow::order_changed, this, chips_changed);
    connect(model_listing, &ModelListing::chips_changed, this, chips_changed);
    connect(model_listing, &ModelListing::servers_changed, this, &MainWindow::_save_settings);
    // A participant's settings are part of the session, so they are written at once. When the
    // autosave fails it has already told the user, and the list is left as it was.
    connect(model_listing, &ModelListing::participant_stored, this, [this] {
        if (conversation->autosave(current_session)) refresh_sessions();
    });
    connect(refresh_models_btn, &QPushButton::clicked, this, &MainWindow::refresh_models);
    connect(servers_btn, &QPushButton::clicked, this, &MainWindow::open_servers);
    connect(start_btn, &QPushButton::clicked, this, &MainWindow::start_conversation);
    connect(pause_btn, &QPushButton::clicked, this, &MainWindow::pause_resume);
    connect(stop_btn, &QPushButton::clicked, this, &MainWindow::stop_conversation);
    connect(conclude_btn, &QPushButton::clicked, this, &MainWindow::conclude);
    connect(clear_btn, &QPushButton::clicked, this, &MainWindow::clear_view);
    connect(copy_btn, &QPushButton::clicked, this, &MainWindow::copy_chat);
    connect(save_json_btn, &QPushButton::clicked, this, &MainWindow::save_json);
    connect(save_html_btn, &QPushButton::clicked, this, &MainWindow::save_html);
    connect(save_markdown_btn, &QPushButton::clicked, this, &MainWindow::save_markdown);
    connect(copy_markdown_btn, &QPushButton::clicked, this, &MainWindow::copy_markdown);

    connect(session_list, &QListWidget::itemDoubleClicked, this, &MainWindow::load_sidebar_session);
    // The clicked signal carries a checked flag that would land in new_session's bool parameter.
    // The lambda states the value instead: this is never the initial session.
    connect(new_btn, &QPushButton::clicked, this, [this] { new_session(false); });
    connect(open_btn, &QPushButton::clicked, this, &MainWindow::open_session);
    connect(delete_btn, &QPushButton::clicked, this, &MainWindow::delete_session);

    connect(rendered_box, &QCheckBox::toggled, this, &MainWindow::set_rendered);
    connect(remark_entry, &RemarkEntry::sent, this, &MainWindow::add_remark);
    // A dragged boundary is written once the drag has rested, not at every pixel of it.
    connect(conversation_pane, &ConversationPane::layout_changed, settings, &WindowSettings::layout_changed);
}

void MainWindow::_build_shortcuts()
{
    // Each key clicks its button, so a disabled button's key does nothing either.
    auto bind = [this](QPushButton *button, const QKeySequence &keys, const QString &tip,
                       QWidget *scope = nullptr) {
        // With a scope the key works only while that widget itself has the focus. Delete is bound
        // this way to the session list; as a window shortcut it would take the key from the text
        // fields, and pressing it while editing a topic would ask for a session's deletion.
        auto *shortcut = new QShortcut(keys, scope ? scope : this, nullptr, nullptr,
                                       scope ? Qt::WidgetShortcut : Qt::WindowShortcut);
        // The button is the connection's context object, so the connection ends with the button
        // and the lambda cannot run on a deleted one.
        connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled()) button->click();
        });
        button->setToolTip(QStringLiteral("%1 (%2)").arg(tip, keys.toString(QKeySequence::NativeText)));
    };
    bind(start_btn, QKeySequence(Qt::CTRL | Qt::Key_Return), QStringLiteral("Start the conversation"));
    bind(pause_btn, QKeySequence(Qt::CTRL | Qt::Key_P), QStringLiteral("Pause or resume between turns"));
    bind(new_btn, QKeySequence(Qt::CTRL | Qt::Key_N), QStringLiteral("Start a new session"));
    bind(open_btn, QKeySequence(Qt::CTRL | Qt::Key_O), QStringLiteral("Open a session file"));
    bind(save_json_btn, QKeySequence(Qt::CTRL | Qt::Key_S), QStringLiteral("Save the session as JSON"));
    bind(save_html_btn, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
         QStringLiteral("Save the session as an HTML transcript"));
    bind(save_markdown_btn, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M),
         QStringLiteral("Save the session as a Markdown file"));
    bind(copy_btn, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
         QStringLiteral("Copy the visible conversation"));
    bind(refresh_models_btn, QKeySequence(Qt::Key_F5), QStringLiteral("Ask Ollama for its models again"));
    bind(delete_btn, QKeySequence(QKeySequence::Delete), QStringLiteral("Delete the selected session"),
         session_list);
    bind(conclude_btn, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return),
         QStringLiteral("Ask the judge for the conclusion of this session"));
    auto *find = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
    connect(find, &QShortcut::activated, session_search, &SessionSearch::focus_field);
    // The keypad's Enter is the same key to a user.
    const auto enter_clicks = [this](const QKeySequence &keys, QPushButton *button) {
        auto *enter = new QShortcut(keys, this);
        connect(enter, &QShortcut::activated, button, [button] {
            if (button->isEnabled()) button->click();
        });
    };
    // These extra keys set no tool tip, so the one that bind gave the button, naming the main
    // Enter key, stays.
    enter_clicks(QKeySequence(Qt::CTRL | Qt::Key_Enter), start_btn);
    enter_clicks(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Enter), conclude_btn);

    // Escape stops a run; without one it is left to the focused control.
    auto *stop = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(stop, &QShortcut::activated, this, [this] {
        if (worker_running() && stop_btn->isEnabled()) stop_btn->click();
    });
    stop_btn->setToolTip(QStringLiteral("Stop the conversation (%1)")
                             .arg(QKeySequence(Qt::Key_Escape).toString(QKeySequence::NativeText)));
    clear_btn->setToolTip(QStringLiteral("Empty the view; the session is kept"));
    copy_markdown_btn->setToolTip(QStringLiteral("Copy the whole session as Markdown"));
    auto *rendered = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), this);
    // Only flips the box; its toggled signal then leads to set_rendered, so key and mouse take the
    // same path.
    connect(rendered, &QShortcut::activated, rendered_box, &QCheckBox::toggle);
    rendered_box->setToolTip(
        QStringLiteral("Show replies as Markdown: headings, lists, code, tables and links (%1)")
            .arg(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R).toString(QKeySequence::NativeText)));
}

void MainWindow::_name_controls()
{
    theme_combo->setAccessibleName(QStringLiteral("Theme"));
    topic_edit->setAccessibleName(QStringLiteral("Question, statement, subject or topic"));
    models_container->setAccessibleName(QStringLiteral("Models in speaking order"));
    mode_combo->setAccessibleName(QStringLiteral("Mode"));
    max_turns->setAccessibleName(QStringLiteral("Max Turns"));
    session_list->setAccessibleName(QStringLiteral("Sessions"));
    chat->setAccessibleName(QStringLiteral("Conversation"));
    // A label whose text changes is read as that text; what it is goes in the description.
    status_label->setAccessibleDescription(QStringLiteral("Status"));
    // Buttons and check boxes are named by their texts, which follow Pause / Resume.
    // Tab moves on from the text fields instead of typing a tab character.
    topic_edit->setTabChangesFocus(true);
    chat->setTabChangesFocus(true);
}

// The name over what the program is, and the theme: two lines that sit beside the topic's two.
QWidget *MainWindow::_build_header()
{
    auto *header = new QFrame;
    header->setObjectName(QStringLiteral("Header"));
    auto *grid = new QGridLayout(header);
    grid->setContentsMargins(8, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(0);

    auto *logo = new QLabel;
    if (!app_icon.isNull()) logo->setPixmap(app_icon.pixmap(28, 28));
    grid->addWidget(logo, 0, 0, 2, 1, Qt::AlignTop);
    auto *title = new QLabel(QStringLiteral("Tavrin"));
    title->setObjectName(QStringLiteral("AppTitle"));
    auto *subtitle = new QLabel(QStringLiteral("Multi-Model Conversation Laboratory"));
    subtitle->setObjectName(QStringLiteral("AppSubtitle"));
    grid->addWidget(title, 0, 1);
    // The empty column 2 takes all spare width, which pushes the theme's label and box in columns
    // 3 and 4 to the right edge. The subtitle below spans columns 1 to 4 and can run underneath
    // them.
    grid->setColumnStretch(2, 1);
    grid->addWidget(subtitle, 1, 1, 1, 4);

    auto *theme_label = new QLabel(QStringLiteral("Theme"));
    grid->addWidget(theme_label, 0, 3);
    theme_combo = new QComboBox;
    theme_label->setBuddy(theme_combo);
    // Items before the connection: building the window applies no theme.
    theme_combo->addItems(
        {QStringLiteral("Dark Emperor"), QStringLiteral("Midnight"), QStringLiteral("Light")});
    connect(theme_combo, &QComboBox::currentTextChanged, this, &MainWindow::apply_theme);
    grid->addWidget(theme_combo, 0, 4);
    return header;
}

QWidget *MainWindow::_build_splitter()
{
    sessions_splitter = new QSplitter(Qt::Horizontal);
    sessions_splitter->addWidget(sessions_pane);
    sessions_splitter->addWidget(conversation_pane);
    sessions_splitter->setChildrenCollapsible(false);
    // Growing the window widens only the conversation.
    sessions_splitter->setStretchFactor(0, 0);
    sessions_splitter->setStretchFactor(1, 1);
    sessions_splitter->setSizes({DEFAULT_SIDEBAR_WIDTH, 900});
    // A drag is reported here, while setSizes emits no such signal. The sizes set above therefore
    // neither overwrite sidebar_width nor cause the settings to be written.
    connect(sessions_splitter, &QSplitter::splitterMoved, this, [this] {
        sidebar_width = sessions_splitter->sizes().at(0);
        settings->layout_changed();
    });
    return sessions_splitter;
}

// What a run reports, over the turn, who speaks next and how many models are selected: two short
// lines beside the chips, which keep most of the row.
QWidget *MainWindow::_build_status()
{
    auto *status = new QWidget;
    status->setObjectName(QStringLiteral("Status"));
    auto *lines = new QVBoxLayout(status);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    // A report longer than the line below (a server's failure) is cut short where it shows; the
    // whole of it is its tool tip, and what a screen reader reads.
    status_label = new ElidedLabel(QStringLiteral("Ready"));
    // Ignored makes the layout disregard the width the text would like. Otherwise a long report
    // would widen the status block and take space from the chips beside it.
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lines->addWidget(status_label);
    auto *figures = new QHBoxLayout;
    figures->setSpacing(10);
    turn_label = new QLabel(QStringLiteral("Turn 0"));
    next_label = new QLabel(QStringLiteral("Next: \u2014"));
    model_count_label = new QLabel(QStringLiteral("0 models selected"));
    figures->addWidget(turn_label);
    figures->addWidget(next_label);
    figures->addWidget(model_count_label);
    figures->addStretch();
    lines->addLayout(figures);
    return status;
}

void MainWindow::_build_tray()
{
    tray = new QSystemTrayIcon(app_icon, this);

    // The tray icon does not own its menu; the window does.
    auto *menu = new QMenu(this);
    auto *show_action = new QAction(QStringLiteral("Show Tavrin"), this);
    auto *exit_action = new QAction(QStringLiteral("Exit"), this);
    menu->addAction(show_action);
    menu->addSeparator();
    menu->addAction(exit_action);
    tray->setContextMenu(menu);
    tray->setToolTip(QStringLiteral("Tavrin"));

    connect(show_action, &QAction::triggered, this, &MainWindow::restore_window);
    connect(exit_action, &QAction::triggered, this, &MainWindow::exit_application);
    connect(tray, &QSystemTrayIcon::activated, this, &MainWindow::_tray_activated);
    tray->show();
    notifier = new DesktopNotifier(tray, QDBusConnection::sessionBus(), this);
    // Replaces the notifier's own check with one that goes through tray_available. Closing the
    // window and sending a notification then rest on the same answer about the tray.
    notifier->tray_usable = [this] { return tray_available() && tray->isVisible(); };
    connect(notifier, &DesktopNotifier::clicked, this, &MainWindow::restore_window);
}

void MainWindow::_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    // Other reasons are Qt's: it opens the context menu itself.
    if (reason == QSystemTrayIcon::Trigger) restore_window();
}

// Used by the tray icon, its menu and a clicked notification. show() brings back a window that
// closeEvent hid; the other two calls matter when it is already visible but lies behind others.
void MainWindow::restore_window()
{
    show();
    raise();
    activateWindow();
}

// Closing has three outcomes: it is allowed once exit_application has set _really_quit, it becomes
// an exit when there is no tray, and otherwise the window only hides and a run goes on in the
// background.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (_really_quit) {
        event->accept();
        return;
    }
    // Without a tray a hidden window could be neither reached nor ended: close means Exit there.
    if (!tray_available()) {
        exit_application();
        event->accept();
        return;
    }
    event->ignore();
    hide();
    tray->showMessage(QStringLiteral("Tavrin"), QStringLiteral("Tavrin is still running in the system tray."),
                      QSystemTrayIcon::Information, 2500);
}

void MainWindow::exit_application()
{
    // Set before the quit: quitting closes the window, which closeEvent allows only now.
    _really_quit = true;
    // The stop must come before the wait below. Waiting on a run that was not told to end would
    // block the window until the run had finished by itself.
    stop_conversation();
    _save_settings();
    // The worker must not outlive its thread; a stream notices the stop within moments.
    if (Run *run = conversation->run()) run->wait();
    QApplication::quit();
}

void MainWindow::refresh_sessions()
{
    // The guard returned by lock() is a temporary that lives to the end of the statement, so the
    // session stays locked during the whole refresh. Nothing called from there should wait for
    // another thread that needs this session.
    session_list->refresh(current_session->lock()->id);
}

// The operations each hand over to the part that owns them.

QStringList MainWindow::selected_models() const
{
    return model_listing->selected_models();
}

void MainWindow::sort_by_previous_order(QStringList &names, const QStringList &previous_order)
{
    ModelListing::sort_by_previous_order(names, previous_order);
}

void MainWindow::sort_by_previous_order(QList<DraggableModelChip *> &chips, const QStringList &previous_order)
{
    ModelListing::sort_by_previous_order(chips, previous_order);
}

QString MainWindow::_make_title(const QString &topic)
{
    return Run::title(topic);
}

QString MainWindow::_escape(const QString &text)
{
    return ConversationView::escape(text);
}

QString MainWindow::session_html(const Session &session)
{
    return ConversationControl::session_html(session);
}

QString MainWindow::theme_sheet(const QString &name)
{
    return WindowSettings::theme_sheet(name);
}

void MainWindow::refresh_models()
{
    model_listing->refresh();
}

void MainWindow::update_model_count()
{
    model_listing->update_model_count();
}

void MainWindow::_move_model_chip(DraggableModelChip *chip, int cursor_x)
{
    model_listing->move_chip(chip, cursor_x);
}

void MainWindow::open_servers()
{
    model_listing->open_servers();
}

std::shared_ptr<ServerPool> MainWindow::server_pool() const
{
    return model_listing->server_pool();
}

void MainWindow::edit_participant(DraggableModelChip *chip)
{
    model_listing->edit_participant(chip);
}

void MainWindow::set_participant(const QString &model, const ParticipantSettings &settings)
{
    model_listing->set_participant(model, settings);
}

// Reads the session in one short locked block and copies out what the labels need, so that a run
// working on the same session is not held up by drawing. Only "assistant" messages count as turns:
// three replies and one user remark show as "Turn 3".
void MainWindow::_update_status()
{
    qsizetype turns = 0;
    QStringList models;
    qint64 next_index = 0;
    {
        auto session = current_session->lock();
        turns = std::count_if(session->messages.cbegin(), session->messages.cend(),
                              [](const Message &m) { return m.role == QLatin1String("assistant"); });
        models = session->selected_models;
        next_index = session->next_model_index;
    }
    turn_label->setText(QStringLiteral("Turn %1").arg(turns));
    // A session that has not recorded its models yet shows the first speaker from the chips now
    // selected. With no selection either, the early return also keeps the remainder below from
    // dividing by zero.
    if (models.isEmpty()) models = selected_models();
    if (models.isEmpty()) {
        next_label->setText(QStringLiteral("Next: \u2014"));
        return;
    }
    const qint64 count = models.size();
    // Wraps any stored index into the list, also a negative one, for which C++ gives a negative
    // remainder. With three models, 7 becomes 1, and -1 becomes (-1 + 3) % 3 = 2, the last model.
    const qint64 index = ((next_index % count) + count) % count;
    next_label->setText(QStringLiteral("Next: %1").arg(models.at(index)));
}

void MainWindow::new_session(bool initial)
{
    conversation->new_session(initial);
}

void MainWindow::start_conversation()
{
    conversation->start();
}

void MainWindow::pause_resume()
{
    conversation->pause_resume();
}

void MainWindow::stop_conversation()
{
    conversation->stop();
}

void MainWindow::conclude()
{
    conversation->conclude();
}

void MainWindow::render_session()
{
    conversation->render_session();
}

void MainWindow::clear_view()
{
    conversation->clear_view();
}

void MainWindow::copy_chat()
{
    conversation->copy_chat();
}

void MainWindow::add_remark(const QString &text)
{
    conversation->add_remark(text);
}

bool MainWindow::remark_allowed() const
{
    return conversation->remark_allowed();
}

void MainWindow::on_token(const QString &model, const QString &text)
{
    conversation->on_token(model, text);
}

// Passes no outcome, so the control's default, an empty RunOutcome, applies.
void MainWindow::on_worker_completed()
{
    conversation->on_worker_completed();
}

// Null until a first Start or Conclude has created a run. A finished run stays until the next one
// replaces it, so a result that is not null does not mean that anything is running; worker_running
// answers that.
ConversationWorker *MainWindow::worker() const
{
    return conversation->run() ? conversation->run()->worker() : nullptr;
}

Run *MainWindow::run() const
{
    return conversation->run();
}

bool MainWindow::worker_running() const
{
    return conversation->running();
}

void MainWindow::save_json()
{
    session_commands->save_json();
}

void MainWindow::save_html()
{
    session_commands->save_html();
}

void MainWindow::open_session()
{
    session_commands->open_session();
}

void MainWindow::save_markdown()
{
    session_commands->save_markdown();
}

void MainWindow::copy_markdown()
{
    session_commands->copy_markdown();
}

void MainWindow::load_sidebar_session(QListWidgetItem *item)
{
    session_commands->load_sidebar_session(item);
}

void MainWindow::delete_session()
{
    session_commands->delete_session();
}

void MainWindow::load_session(const Session &session)
{
    // Tests the thread rather than going(), because a thread may still be ending after the run has
    // reported its end.
    if (worker_running()) stop_conversation();
    // Puts a new shared object in place instead of writing into the old one. Whoever still holds
    // the earlier pointer keeps the earlier session, and its late changes do not reach the one
    // being shown.
    current_session = make_shared_session(session);
    prompt_panel->show_choices(session);
    model_listing->show_session_models(session.selected_models);
    render_session();
    agreement_chart->show_session(session);
    QString title;
    {
        // The block ends before refresh_sessions, which takes the same lock itself. The title is
        // copied out for the status line, and the save comes first so that the sidebar is
        // refreshed from the state on disk that includes this session.
        auto locked = current_session->lock();
        session_manager.autosave(*locked);
        title = locked->title;
    }
    refresh_sessions();
    status_label->setText(QStringLiteral("Loaded %1").arg(title));
}

void MainWindow::apply_theme(const QString &name)
{
    settings->apply_theme(name);
}

void MainWindow::set_rendered(bool rendered)
{
    settings->set_rendered(rendered);
}

void MainWindow::_save_settings()
{
    settings->save();
}

void MainWindow::_chain_tab_order()
{
    // Top to bottom, left to right, as the window read before its panels were laid side by side:
    // the theme (in the header beside the topic) stays first, Rendered comes just before the view.
    QList<QWidget *> chain{theme_combo, topic_edit};
    // The chips are taken in their current row order. They come and go with the model list and can
    // be dragged, which is why the whole chain is rebuilt whenever the row changes instead of
    // being set once.
    for (DraggableModelChip *chip : std::as_const(_model_boxes))
        chain.append(chip->checkbox);
    chain.append({refresh_models_btn,
                  servers_btn,
                  mode_combo,
                  max_turns,
                  unlimited_box,
                  end_consensus_box,
                  rounds_combo,
                  judge_combo,
                  judge_check_box,
                  start_btn,
                  pause_btn,
                  stop_btn,
                  conclude_btn,
                  clear_btn,
                  copy_btn,
                  save_json_btn,
                  save_html_btn,
                  save_markdown_btn,
                  copy_markdown_btn,
                  session_search->field,
                  session_list,
                  new_btn,
                  open_btn,
                  delete_btn,
                  rendered_box,
                  chat,
                  remark_entry->line_edit()});
    // Each call places one widget directly after its predecessor, so the pairs are linked from
    // front to back. With chips A and B the chain begins theme, topic, A, B, refresh; the loop
    // starts at 1 because the first widget has no predecessor.
    for (qsizetype i = 1; i < chain.size(); ++i)
        setTabOrder(chain.at(i - 1), chain.at(i));
}
