/*
 * Builds the main window from nested rows and panels, connects its controls to the window's slots,
 * and handles hiding, restoring and ending it. The builders called by _build_ui() return a widget
 * or layout for their caller to place, and keep the controls needed later in members. Closing the
 * window hides it while a tray is available; otherwise it takes the same way out as the tray's
 * Exit, through exit_application(), which stops the worker and waits for it before the application
 * quits.
 */
#include "gui/main_window.h"

#include "utils/paths.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

namespace {

// Without the file the result is a null icon, which _build_header() tests before it asks for a
// pixmap.
QIcon load_app_icon()
{
    const QString path = resource_path(QStringLiteral("app_icon.png"));
    return QFileInfo::exists(path) ? QIcon(path) : QIcon();
}

// setLayout() also makes the panel the parent of the widgets in the layout, so callers can fill a
// layout first and wrap it last.
QFrame *make_panel(QLayout *layout)
{
    auto *panel = new QFrame;
    panel->setObjectName(QStringLiteral("Panel"));
    panel->setLayout(layout);
    return panel;
}

// The button has no parent while its row stands alone; it gets one when the row becomes part of a
// widget's layout. Buttons appear in the order of the calls.
QPushButton *make_button(const QString &text, QLayout *row)
{
    auto *button = new QPushButton(text);
    row->addWidget(button);
    return button;
}

} // namespace

// A null client makes the window create its own. The test reads the parameter before the move
// empties it, so both can stand in one expression.
MainWindow::MainWindow(std::shared_ptr<OllamaClient> client_)
    : QMainWindow(nullptr), client(client_ ? std::move(client_) : std::make_shared<OllamaClient>()),
      current_session(make_shared_session())
{
    // The two file dialogs and the tray query are held as callables, so they can be exchanged
    // without touching the code that calls them.
    ask_save_path = [](QWidget *parent, const QString &caption, const QString &name, const QString &filter) {
        return QFileDialog::getSaveFileName(parent, caption, name, filter);
    };
    ask_open_path = [](QWidget *parent, const QString &caption, const QString &folder,
                       const QString &filter) {
        return QFileDialog::getOpenFileName(parent, caption, folder, filter);
    };
    tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

    setWindowTitle(QStringLiteral("Tavrin"));
    resize(1280, 820);
    setMinimumSize(980, 680);
    // Loaded before the UI and the tray are built, as both read app_icon.
    app_icon = load_app_icon();
    setWindowIcon(app_icon);

    // The widgets must exist before the steps below: refresh_sessions(), for one, uses
    // session_list at once.
    _build_ui();
    _build_tray();
    _load_settings();
    refresh_models();
    // Runs while current_session is still the fresh one without a file: nothing is marked.
    refresh_sessions();
    new_session(true);
}

// The worker member stops and joins its thread on destruction, before the widgets it signals go.
MainWindow::~MainWindow() = default;

void MainWindow::_build_ui()
{
    auto *central = new QWidget;
    auto *root = new QVBoxLayout(central);
    root->setContentsMargins(14, 14, 14, 14);
    root->setSpacing(10);
    root->addWidget(_build_header(), 0);
    root->addWidget(_build_prompt_panel(), 0);
    // The only row with a stretch factor above zero, so extra height goes to the sessions and the
    // conversation.
    root->addWidget(_build_splitter(), 1);
    root->addLayout(_build_status_row(), 0);
    setCentralWidget(central);
}

QWidget *MainWindow::_build_header()
{
    auto *header = new QFrame;
    header->setObjectName(QStringLiteral("Header"));
    auto *row = new QHBoxLayout(header);

    auto *logo = new QLabel;
    if (!app_icon.isNull()) logo->setPixmap(app_icon.pixmap(42, 42));
    row->addWidget(logo);

    auto *titles = new QVBoxLayout;
    auto *title = new QLabel(QStringLiteral("Tavrin"));
    title->setObjectName(QStringLiteral("AppTitle"));
    auto *subtitle = new QLabel(QStringLiteral("Multi-Model Conversation Laboratory"));
    subtitle->setObjectName(QStringLiteral("AppSubtitle"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    row->addLayout(titles);

    row->addStretch();
    row->addWidget(new QLabel(QStringLiteral("Theme")));
    theme_combo = new QComboBox;
    // Items before the connection: building the window applies no theme.
    theme_combo->addItems(
        {QStringLiteral("Dark Emperor"), QStringLiteral("Midnight"), QStringLiteral("Light")});
    // The first item added to an empty combo box becomes current and emits currentTextChanged.
    // Connected earlier, that would run apply_theme() before the prompt panel, the session list
    // and the chat exist.
    connect(theme_combo, &QComboBox::currentTextChanged, this, &MainWindow::apply_theme);
    row->addWidget(theme_combo);
    return header;
}

QWidget *MainWindow::_build_prompt_panel()
{
    auto *column = new QVBoxLayout;
    column->addWidget(new QLabel(QStringLiteral("Question / Statement / Subject / Topic")));
    topic_edit = new QTextEdit;
    topic_edit->setPlaceholderText(QStringLiteral("Give the selected models something to discuss..."));
    topic_edit->setMaximumHeight(110);
    column->addWidget(topic_edit);
    column->addLayout(_build_options_row());
    column->addLayout(_build_controls_row());
    return make_panel(column);
}

QLayout *MainWindow::_build_options_row()
{
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Models:")));

    row->addWidget(_build_model_row(), 1);

    refresh_models_btn = make_button(QStringLiteral("Refresh Models"), row);
    connect(refresh_models_btn, &QPushButton::clicked, this, &MainWindow::refresh_models);

    row->addWidget(new QLabel(QStringLiteral("Mode")));
    mode_combo = new QComboBox;
    mode_combo->addItems({QStringLiteral("Discussion"), QStringLiteral("Debate"),
                          QStringLiteral("Brainstorm"), QStringLiteral("Analysis"),
                          QStringLiteral("Adversarial Review")});
    row->addWidget(mode_combo);

    row->addWidget(new QLabel(QStringLiteral("Max Turns")));
    max_turns = new QSpinBox;
    max_turns->setRange(1, 10000);
    max_turns->setValue(20);
    row->addWidget(max_turns);

    unlimited_box = new QCheckBox(QStringLiteral("Unlimited"));
    row->addWidget(unlimited_box);
    end_consensus_box = new QCheckBox(QStringLiteral("End on Consensus"));
    end_consensus_box->setChecked(true);
    end_consensus_box->setToolTip(QStringLiteral(
        "After at least two complete model rounds, stop when the discussion reaches consensus."));
    row->addWidget(end_consensus_box);
    return row;
}

// The chips keep their full names: when they need more room than the row has, the row scrolls
// sideways instead of clipping every name, and grows by the scroll bar only while one is shown.
QWidget *MainWindow::_build_model_row()
{
    models_container = new QWidget;
    models_layout = new QHBoxLayout(models_container);
    models_layout->setContentsMargins(0, 0, 0, 0);

    auto *scroller = new QScrollArea;
    scroller->setFrameShape(QFrame::NoFrame);
    // The container is stretched to the viewport when there is room, and keeps its minimum width
    // and scrolls when there is not.
    scroller->setWidgetResizable(true);
    // No vertical bar is needed, because _fit_model_row() sets the height to what the chips ask
    // for.
    scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // setWidget() hands the container to the scroll area and turns on its background filling, so
    // the fill can only be switched off after this call.
    scroller->setWidget(models_container);
    // Transparent, so the panel of every theme shows through around the chips.
    models_container->setAutoFillBackground(false);
    scroller->viewport()->setAutoFillBackground(false);
    // Set before the connection and the first fit, since _fit_model_row() works through this
    // member.
    _model_scroller = scroller;
    // The range changes when the chips outgrow the row or fit again. A change that leaves the
    // range alone, such as taller chips that still fit, emits nothing here, so it needs its own
    // call of _fit_model_row().
    connect(scroller->horizontalScrollBar(), &QScrollBar::rangeChanged, this, &MainWindow::_fit_model_row);
    _fit_model_row();
    return scroller;
}

// The row is as tall as its chips (new chips, another theme) plus the scroll bar while one shows.
void MainWindow::_fit_model_row()
{
    const QScrollBar *bar = _model_scroller->horizontalScrollBar();
    // The maximum is above zero just when the chips are wider than the viewport. This holds before
    // the window is shown too, when asking whether the bar is visible would say no.
    const int extra = bar->maximum() > 0 ? bar->sizeHint().height() : 0;
    // Uses the container's size hint, not its present height, which follows the scroller and would
    // feed back into itself. With chips 30 pixels high and a bar of 14, the row is 44 while
    // scrolling and 30 otherwise.
    _model_scroller->setFixedHeight(models_container->sizeHint().height() + extra);
}

QLayout *MainWindow::_build_controls_row()
{
    auto *row = new QHBoxLayout;
    start_btn = make_button(QStringLiteral("Start"), row);
    pause_btn = make_button(QStringLiteral("Pause"), row);
    stop_btn = make_button(QStringLiteral("Stop"), row);
    clear_btn = make_button(QStringLiteral("Clear View"), row);
    copy_btn = make_button(QStringLiteral("Copy"), row);
    save_json_btn = make_button(QStringLiteral("Save JSON"), row);
    save_html_btn = make_button(QStringLiteral("Save HTML"), row);
    row->addStretch();

    connect(start_btn, &QPushButton::clicked, this, &MainWindow::start_conversation);
    connect(pause_btn, &QPushButton::clicked, this, &MainWindow::pause_resume);
    connect(stop_btn, &QPushButton::clicked, this, &MainWindow::stop_conversation);
    connect(clear_btn, &QPushButton::clicked, this, &MainWindow::clear_view);
    connect(copy_btn, &QPushButton::clicked, this, &MainWindow::copy_chat);
    connect(save_json_btn, &QPushButton::clicked, this, &MainWindow::save_json);
    connect(save_html_btn, &QPushButton::clicked, this, &MainWindow::save_html);
    return row;
}

QWidget *MainWindow::_build_splitter()
{
    auto *sidebar = new QVBoxLayout;
    sidebar->addWidget(new QLabel(QStringLiteral("Sessions")));
    session_list = new SessionSidebar(session_manager.directory());
    // Long titles end in an ellipsis at the sidebar's edge; widening the sidebar shows more.
    session_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    session_list->setTextElideMode(Qt::ElideRight);
    sidebar->addWidget(session_list, 1);
    auto *buttons = new QHBoxLayout;
    new_btn = make_button(QStringLiteral("New"), buttons);
    open_btn = make_button(QStringLiteral("Open"), buttons);
    delete_btn = make_button(QStringLiteral("Delete"), buttons);
    sidebar->addLayout(buttons);

    auto *conversation = new QVBoxLayout;
    conversation->addWidget(new QLabel(QStringLiteral("Conversation")));
    chat = new ConversationView;
    conversation->addWidget(chat);

    auto *splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(make_panel(sidebar));
    splitter->addWidget(make_panel(conversation));
    // Growing the window widens only the chat panel.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({280, 900});

    connect(session_list, &QListWidget::itemDoubleClicked, this, &MainWindow::load_sidebar_session);
    // clicked carries a checked flag of its own; the lambda drops it and passes a fixed false,
    // where the constructor passes true.
    connect(new_btn, &QPushButton::clicked, this, [this] { new_session(false); });
    connect(open_btn, &QPushButton::clicked, this, &MainWindow::open_session);
    connect(delete_btn, &QPushButton::clicked, this, &MainWindow::delete_session);
    return splitter;
}

QLayout *MainWindow::_build_status_row()
{
    auto *row = new QHBoxLayout;
    status_label = new QLabel(QStringLiteral("Ready"));
    row->addWidget(status_label);
    row->addStretch();
    turn_label = new QLabel(QStringLiteral("Turn 0"));
    next_label = new QLabel(QStringLiteral("Next: \u2014"));
    model_count_label = new QLabel(QStringLiteral("0 models selected"));
    row->addWidget(turn_label);
    row->addWidget(next_label);
    row->addWidget(model_count_label);
    return row;
}

void MainWindow::_build_tray()
{
    // The window is the parent of the icon, the menu and both actions, so they are destroyed with
    // it.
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
}

void MainWindow::_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    // Other reasons are Qt's: it opens the context menu itself.
    if (reason == QSystemTrayIcon::Trigger) restore_window();
}

void MainWindow::restore_window()
{
    // Undoes the hide() in closeEvent(). The two calls after it matter when the window was visible
    // all along but lay behind others.
    show();
    raise();
    activateWindow();
}

// Ends in one of three ways: accept when an exit is already under way, a full exit when there is
// no tray, or hide and stay alive. The tray is asked at each close, so the answer follows a tray
// that comes or goes while the program runs.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (_really_quit) {
        event->accept();
        return;
    }
    // Without a tray a hidden window could be neither reached nor ended: close means Exit there.
    if (!tray_available()) {
        // Sets _really_quit and waits for the worker before it returns, so the event can be
        // accepted right after.
        exit_application();
        event->accept();
        return;
    }
    // An ignored event leaves the window open for Qt, and hide() only takes it off the screen. The
    // worker is not stopped here, so a run goes on while the window is hidden.
    event->ignore();
    hide();
    tray->showMessage(QStringLiteral("Tavrin"), QStringLiteral("Tavrin is still running in the system tray."),
                      QSystemTrayIcon::Information, 2500);
}

void MainWindow::exit_application()
{
    // Set before the quit: quitting closes the window, which closeEvent allows only now.
    _really_quit = true;
    // The stop request has to come before the wait below, which would otherwise last until the run
    // ended by itself.
    stop_conversation();
    _save_settings();
    // The worker must not outlive its thread; a stream notices the stop within moments.
    if (worker) worker->wait();
    QApplication::quit();
}

void MainWindow::refresh_sessions()
{
    // What lock() returns is a temporary that lives to the end of the statement, so it is still
    // held while refresh() runs. Code in refresh() that locked the same session again would do so
    // under this lock.
    session_list->refresh(current_session->lock()->id);
}
