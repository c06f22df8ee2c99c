/*
 * Keeps an ordered list of server addresses and fills in each row's status as its server replies.
 * The list items are the only store: the address sits under ADDRESS_ROLE, apart from the text that
 * changes with each answer. A row starts as "asking…" while a pool task surveys its server, and a
 * watcher brings the result back to the GUI thread. Editing stays possible meanwhile, so a result
 * finds its row by address. The buttons and shortcuts share the same methods, which check the row
 * bounds themselves.
 */
#include "gui/models/servers_dialog.h"

#include <QDialogButtonBox>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QShortcut>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace {

constexpr int ADDRESS_ROLE = Qt::UserRole;

} // namespace

ServersDialog::ServersDialog(const QStringList &addresses, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Servers"));
    auto *column = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("Each turn goes to a server that has its model; the first "
                                            "server in the list is asked first."));
    intro->setWordWrap(true);
    column->addWidget(intro);

    list = new QListWidget;
    list->setAccessibleName(QStringLiteral("Servers in order"));
    list->setToolTip(QStringLiteral("Whether each server answers, its version, its models and those loaded"));
    list->setMinimumWidth(520);
    column->addWidget(list, 1);

    auto *order_row = new QHBoxLayout;
    up_btn = new QPushButton(QStringLiteral("Move Up"));
    up_btn->setToolTip(QStringLiteral("Ask this server earlier (Alt+Up)"));
    down_btn = new QPushButton(QStringLiteral("Move Down"));
    down_btn->setToolTip(QStringLiteral("Ask this server later (Alt+Down)"));
    remove_btn = new QPushButton(QStringLiteral("Remove"));
    remove_btn->setToolTip(QStringLiteral("Remove the selected server (Delete)"));
    for (QPushButton *button : {up_btn, down_btn, remove_btn})
        order_row->addWidget(button);
    order_row->addStretch();
    column->addLayout(order_row);

    auto *add_row = new QHBoxLayout;
    auto *address_label = new QLabel(QStringLiteral("&Address"));
    address_edit = new QLineEdit;
    address_label->setBuddy(address_edit);
    address_edit->setPlaceholderText(QStringLiteral("host, host:port or http://host:port"));
    address_edit->setAccessibleName(QStringLiteral("Address of a server to add"));
    address_edit->setToolTip(
        QStringLiteral("An address as OLLAMA_HOST takes it; port 11434 when none is given"));
    add_btn = new QPushButton(QStringLiteral("Add"));
    add_btn->setToolTip(QStringLiteral("Add this server at the end of the list (Enter)"));
    add_row->addWidget(address_label);
    add_row->addWidget(address_edit, 1);
    add_row->addWidget(add_btn);
    column->addLayout(add_row);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    close_btn = buttons->button(QDialogButtonBox::Close);
    close_btn->setToolTip(QStringLiteral("Keep this list and close (Esc)"));
    column->addWidget(buttons);
    // The Close button has the reject role, so its click arrives as rejected; wiring that to
    // accept makes the click end the dialog as accepted.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::accept);

    connect(add_btn, &QPushButton::clicked, this, [this] {
        // The field is cleared only when a row was added, so a blank or already listed entry stays
        // there to be edited.
        if (add_address(address_edit->text())) address_edit->clear();
    });
    connect(address_edit, &QLineEdit::returnPressed, add_btn, &QPushButton::click);
    connect(remove_btn, &QPushButton::clicked, this, &ServersDialog::remove_current);
    connect(up_btn, &QPushButton::clicked, this, [this] { move_current(-1); });
    connect(down_btn, &QPushButton::clicked, this, [this] { move_current(1); });
    connect(list, &QListWidget::currentRowChanged, this, &ServersDialog::_update_buttons);
    // WidgetShortcut limits these keys to when the list itself has focus; with a wider context,
    // Delete pressed in the address field could remove a server instead of a character.
    new QShortcut(QKeySequence(QKeySequence::Delete), list, this, &ServersDialog::remove_current,
                  Qt::WidgetShortcut);
    new QShortcut(
        QKeySequence(Qt::ALT | Qt::Key_Up), list, this, [this] { move_current(-1); }, Qt::WidgetShortcut);
    new QShortcut(
        QKeySequence(Qt::ALT | Qt::Key_Down), list, this, [this] { move_current(1); }, Qt::WidgetShortcut);

    // Passing each address through OllamaClient stores it in the same form that add_address
    // compares against, so a later duplicate is recognised however it is typed. Each row starts
    // its own survey as it is added.
    for (const QString &address : addresses)
        _add_row(OllamaClient(address).base_url());
    list->setCurrentRow(0);
    // Called explicitly because an empty list has no current row to change, so no signal would
    // come to disable the row buttons.
    _update_buttons();
    address_edit->setFocus();
}

QStringList ServersDialog::addresses() const
{
    QStringList result;
    for (int i = 0; i < list->count(); ++i)
        result.append(list->item(i)->data(ADDRESS_ROLE).toString());
    return result;
}

// Builds the text for three states: a null survey means the question is still open, a survey
// without an answer ends the text there, and the rest list details. An empty version is left out,
// so one model and nothing loaded gives "host — answers, 1 model, none loaded".
QString ServersDialog::row_text(const QString &address, const ServerSurvey *survey)
{
    if (!survey) return QStringLiteral("%1 — asking…").arg(address);
    if (!survey->answers) return QStringLiteral("%1 — does not answer").arg(address);
    QString text = QStringLiteral("%1 — answers").arg(address);
    if (!survey->version.isEmpty()) text += QStringLiteral(", version %1").arg(survey->version);
    text += survey->models.size() == 1 ? QStringLiteral(", 1 model")
                                       : QStringLiteral(", %1 models").arg(survey->models.size());
    QStringList loaded;
    for (const LoadedModel &model : survey->loaded)
        loaded.append(model.name);
    text += loaded.isEmpty() ? QStringLiteral(", none loaded")
                             : QStringLiteral(", loaded: %1").arg(loaded.join(QStringLiteral(", ")));
    return text;
}

// Also returns false for blank input, in which case the selection stays as it was. The duplicate
// check runs on the normalised address, since different spellings can name one server.
bool ServersDialog::add_address(const QString &host)
{
    if (host.trimmed().isEmpty()) return false;
    const QString address = OllamaClient(OllamaClient::address_from_host(host)).base_url();
    const int listed = int(addresses().indexOf(address));
    if (listed >= 0) {
        list->setCurrentRow(listed);
        return false;
    }
    _add_row(address);
    list->setCurrentRow(list->count() - 1);
    return true;
}

void ServersDialog::remove_current()
{
    // One server always stays: without one there is nobody to ask.
    if (list->count() <= 1 || list->currentRow() < 0) return;
    // takeItem hands ownership to the caller, so the item must be deleted here. The buttons are
    // refreshed afterwards because the selection can change while the row is still counted: going
    // from two rows to one must end with Remove disabled.
    delete list->takeItem(list->currentRow());
    _update_buttons();
}

void ServersDialog::move_current(int step)
{
    const int row = list->currentRow();
    const int target = row + step;
    if (row < 0 || target < 0 || target >= list->count()) return;
    // The same item is moved, so its address and any answer already shown travel with it and the
    // server is not asked again. Moving A down in A, B, C takes row 0, leaving B, C, then inserts
    // at 1 for B, A, C. Taking the item shifts the selection, so it is set again on the target.
    QListWidgetItem *item = list->takeItem(row);
    list->insertItem(target, item);
    list->setCurrentRow(target);
}

ServersDialog::~ServersDialog()
{
    // Pool tasks hold their own share of this flag, so it outlives the dialog; from here on their
    // stop callback returns true.
    _closed->store(true);
}

void ServersDialog::_add_row(const QString &address)
{
    auto *item = new QListWidgetItem(row_text(address, nullptr));
    item->setData(ADDRESS_ROLE, address);
    list->addItem(item);
    _ask(address);
}

void ServersDialog::_ask(const QString &address)
{
    // The watcher is a child of the dialog, so closing the dialog destroys it and a late result
    // reaches no deleted widget. Otherwise it deletes itself after its one result.
    auto *watcher = new QFutureWatcher<ServerSurvey>(this);
    connect(watcher, &QFutureWatcher<ServerSurvey>::finished, this, [this, watcher, address] {
        const ServerSurvey survey = watcher->result();
        watcher->deleteLater();
        // Rows may have been moved or removed since the question was sent, so a remembered row
        // number could name another server. If the address is gone, no text changes, but
        // server_answered is still emitted.
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->data(ADDRESS_ROLE).toString() == address)
                list->item(i)->setText(row_text(address, &survey));
        emit server_answered(address);
    });
    // The future is set after the connection, so a survey that finishes quickly cannot be missed.
    // The task captures copies of the address and the flag, never the dialog, which may be gone
    // before it ends.
    watcher->setFuture(QtConcurrent::run([address, closed = _closed] {
        return ServerPool::survey_one(address, true, [closed] { return closed->load(); });
    }));
}

void ServersDialog::_update_buttons()
{
    // With no selection the row is -1 and all three buttons are off. In a list of three, row 2 can
    // move up but not down, since 2 < 2 fails.
    const int row = list->currentRow();
    remove_btn->setEnabled(list->count() > 1 && row >= 0);
    up_btn->setEnabled(row > 0);
    down_btn->setEnabled(row >= 0 && row < list->count() - 1);
}
