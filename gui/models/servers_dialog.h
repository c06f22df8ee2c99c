#pragma once

#include "core/server/server_pool.h"

#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <atomic>
#include <memory>

// The model servers in order: add an address in any OLLAMA_HOST form, remove, reorder. Each row
// says whether its server answers, its version, how many models it has and which are loaded; the
// servers are asked at once, each off the GUI thread with its own time-out.
class ServersDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ServersDialog(const QStringList &addresses, QWidget *parent = nullptr);
    // Servers still being asked are let go: quitting never waits for their time-outs.
    ~ServersDialog() override;

    // The addresses in row order.
    QStringList addresses() const;

    // A row's text: the address, then what the server said (or that it is being asked).
    static QString row_text(const QString &address, const ServerSurvey *survey);

    // Adds the address an OLLAMA_HOST value names; false (and the row selected) when it is listed.
    bool add_address(const QString &host);
    void remove_current();
    // Moves the selected row one place up (-1) or down (+1).
    void move_current(int step);

    QListWidget *list = nullptr;
    QLineEdit *address_edit = nullptr;
    QPushButton *add_btn = nullptr;
    QPushButton *remove_btn = nullptr;
    QPushButton *up_btn = nullptr;
    QPushButton *down_btn = nullptr;
    QPushButton *close_btn = nullptr;

signals:
    // A server's answer (or its silence) is in its row.
    void server_answered(const QString &address);

private:
    std::shared_ptr<std::atomic<bool>> _closed = std::make_shared<std::atomic<bool>>(false);
    void _add_row(const QString &address);
    void _ask(const QString &address);
    void _update_buttons();
};
