#pragma once

#include "core/session/participants.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// The settings of one participant: its role, its temperature and, for a model whose capabilities
// include "thinking", whether it thinks. The capabilities are asked on a pool thread, so the
// window never waits for the server.
class ParticipantEditor : public QDialog
{
    Q_OBJECT

public:
    // Runs on a pool thread and returns the model's capabilities; throws when the server cannot
    // tell. should_stop turns true once the editor is gone.
    using CapabilityQuery = std::function<QStringList(const std::function<bool()> &should_stop)>;

    ParticipantEditor(const QString &model, const ParticipantSettings &settings, CapabilityQuery query,
                      QWidget *parent = nullptr);
    ~ParticipantEditor() override;

    QString model() const { return _model; }
    // What the fields hold; only meaningful while input_valid().
    ParticipantSettings settings() const;
    bool input_valid() const;
    // The capabilities have come (or the question failed).
    bool capabilities_known() const { return _capabilities_known; }

    QComboBox *ready_role_combo = nullptr;
    QPlainTextEdit *role_edit = nullptr;
    QLineEdit *temperature_edit = nullptr;
    QLabel *temperature_note = nullptr;
    QComboBox *think_combo = nullptr;
    QLabel *think_note = nullptr;
    QPushButton *reset_btn = nullptr;
    QDialogButtonBox *buttons = nullptr;

signals:
    void capabilities_arrived();

private:
    void _update_validity();
    void _show_capabilities(const std::optional<QStringList> &capabilities);
    void _reset();

    QString _model;
    std::optional<bool> _stored_think;
    bool _capabilities_known = false;
    bool _can_think = false;
    bool _unknown_capabilities = false;
    std::shared_ptr<std::atomic<bool>> _gone = std::make_shared<std::atomic<bool>>(false);
    QFutureWatcher<std::optional<QStringList>> _watcher;
};
