#pragma once

#include "core/errors.h"
#include "core/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// One entry of a chat message list: what the system sends always has two, "system" then "user".
struct ChatMessage
{
    QString role;
    QString content;
    bool operator==(const ChatMessage &) const = default;
};
using ChatMessages = QList<ChatMessage>;

// The model server could not be reached, or answered with an error.
class OllamaError : public Error
{
public:
    OllamaError(const QString &message, const QString &cause = QString()) : Error(message), _cause(cause) {}
    // The HTTP layer's own description of the failure that led to this one.
    QString cause() const { return _cause; }

private:
    QString _cause;
};

// A failure of the HTTP layer after the request was sent (time-out, dropped connection,
// a line that is not UTF-8 or not an object).
class HttpError : public Error
{
public:
    using Error::Error;
};

// The system's only connection to the model server. Holds two settings and nothing else, so
// one client serves the GUI thread and a worker thread at once; every call has its own connection.
class OllamaClient
{
public:
    explicit OllamaClient(const QString &base_url = QStringLiteral("http://127.0.0.1:11434"),
                          int timeout = 120);

    QString base_url() const { return _base_url; }
    int timeout() const { return _timeout; }

    // Names of the installed models, sorted by lower-case form (stable). Blocks.
    QStringList list_models() const;

    // Streams one reply; on_token gets every non-empty piece as it arrives, should_stop is
    // asked between lines and while waiting for data. Returns the pieces joined. Blocks.
    QString stream_chat(const QString &model, const ChatMessages &messages,
                        const std::function<void(const QString &)> &on_token,
                        const std::function<bool()> &should_stop) const;

    // The chat request body exactly as sent.
    static QByteArray chat_body(const QString &model, const ChatMessages &messages);

private:
    class Reply;
    // The request step: sends the request (GET without a payload, POST with one) on a connection of
    // its own and waits for the status line and headers. Returns the open reply, or null when
    // should_stop (if given) answered yes while waiting.
    std::unique_ptr<Reply> _request(const QString &path, const Json *payload,
                                    const std::function<bool()> &should_stop = {}) const;

    QString _base_url;
    int _timeout;
};
