#pragma once

// core/server: the model servers (the client, the pool of servers and where each model speaks,
// when to keep a model loaded). Here: the client of one server.

#include "core/errors.h"
#include "core/json.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

// One entry of a chat message list: what the system sends always has two, "system" then "user".
struct ChatMessage
{
    QString role;
    QString content;
    bool operator==(const ChatMessage &) const = default;
};
using ChatMessages = QList<ChatMessage>;

// What the last line of a reply tells about its turn (durations in nanoseconds).
struct TurnFigures
{
    QString done_reason; // "stop", "length", ...; empty when the server sent none
    qint64 total_duration = 0;
    qint64 load_duration = 0;
    qint64 prompt_eval_count = 0;
    qint64 prompt_eval_duration = 0;
    qint64 eval_count = 0;
    qint64 eval_duration = 0;
    bool operator==(const TurnFigures &) const = default;
};

Q_DECLARE_METATYPE(TurnFigures)

// What /api/show tells about a model. Zero where the server gave nothing usable.
struct ModelFacts
{
    qint64 context_length = 0; // the trained context length from "model_info"
    qint64 num_ctx = 0;        // the Modelfile's own "num_ctx" from "parameters"
    QStringList capabilities;
    bool operator==(const ModelFacts &) const = default;
};

// One entry of /api/ps: a model the server holds in memory, and until when.
struct LoadedModel
{
    QString name;
    qint64 size = 0;
    qint64 size_vram = 0;
    qint64 context_length = 0;
    QDateTime expires_at; // UTC; invalid when the server gave none
    bool operator==(const LoadedModel &) const = default;
};

// What a chat request asks beyond its messages. Each member is sent only when set, so a request
// without any is the plain body. Member order in the body: "options" (num_ctx, temperature, then
// num_predict) right after "stream", then "format", "think", "keep_alive".
struct ChatOptions
{
    qint64 num_ctx = 0;                               // > 0: the context window to ask for
    std::optional<double> temperature = std::nullopt; // the participant's own; the model's default when unset
    std::optional<Json> format = std::nullopt;        // a JSON schema the answer must follow
    std::optional<bool> think = std::nullopt;         // thinking on or off; the model's default when unset
    qint64 num_predict = 0;                           // > 0: the most tokens the answer may have
    std::optional<Json> keep_alive = std::nullopt;    // how long the model stays loaded: "20m" or seconds
};

// Everything a chat call reports while it runs; every member may be left empty.
struct ChatEvents
{
    std::function<void(const QString &)> on_token;    // every non-empty content piece
    std::function<void(const QString &)> on_thinking; // every non-empty thinking piece (never collected)
    std::function<void()> on_first_line;              // the first line arrived: the wait is over
    std::function<bool()> should_stop;
};

// The reply of one chat call: the content pieces joined, and the last line's figures if it came.
struct ChatResult
{
    QString reply;
    std::optional<TurnFigures> figures;
};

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

// The server answered the request with an error status: it was reached and said no (4xx), or
// failed while serving it (5xx). Not a lost connection: the server stays in the run.
class OllamaRefusal : public OllamaError
{
public:
    OllamaRefusal(const QString &message, const QString &cause, long status, const QString &server_text)
        : OllamaError(message, cause), _status(status), _server_text(server_text)
    {
    }
    long status() const { return _status; }
    // The server's own "error" text; empty when it sent none.
    QString server_text() const { return _server_text; }
    // The request was wrong for this server (a 4xx): asking again elsewhere would not help.
    bool refused() const { return _status >= 400 && _status < 500; }
    // The server's queue is full (503): the same request may succeed there a moment later.
    bool busy() const { return _status == 503; }

private:
    long _status;
    QString _server_text;
};

// A failure of the HTTP layer after the request was sent (time-out, dropped connection,
// a line that is not UTF-8 or not an object).
class HttpError : public Error
{
public:
    using Error::Error;
};

// The system's only connection to the model server. Holds its settings and nothing else, so
// one client serves the GUI thread and a worker thread at once; every call has its own connection.
class OllamaClient
{
public:
    // Loading a model and evaluating a long prompt on a CPU both happen before the first line.
    static constexpr int FIRST_LINE_WAIT = 600;
    // A line longer than this is no line of a chat reply; the call fails instead of growing without bound.
    static constexpr qsizetype MAX_LINE_BYTES = 16 * 1024 * 1024;

    // `timeout` bounds connecting and every wait for data, except the wait for a chat reply's
    // first line, which `first_line_wait` bounds (both in seconds).
    explicit OllamaClient(const QString &base_url = QStringLiteral("http://127.0.0.1:11434"),
                          int timeout = 120, int first_line_wait = FIRST_LINE_WAIT);

    // The base address that an OLLAMA_HOST value names ("host", "host:port", "http://host:port",
    // "https://host:port"; port 11434 when none is given, 0.0.0.0 meaning this machine). A blank
    // value names the default address.
    static QString address_from_host(const QString &host);
    // The address from the environment's OLLAMA_HOST.
    static QString address_from_environment();

    QString base_url() const { return _base_url; }
    int timeout() const { return _timeout; }
    int first_line_wait() const { return _first_line_wait; }

    // Names of the installed models, sorted by lower-case form (stable). Blocks; nothing when
    // should_stop says so first.
    QStringList list_models(const std::function<bool()> &should_stop = {}) const;

    // Streams one reply; on_token gets every non-empty piece as it arrives, should_stop is
    // asked between lines and while waiting for data. Returns the pieces joined. Blocks.
    QString stream_chat(const QString &model, const ChatMessages &messages,
                        const std::function<void(const QString &)> &on_token,
                        const std::function<bool()> &should_stop) const;

    // The same with every event of the reply: thinking pieces, the end of the first wait, and the
    // figures of the last line. The options say what the request asks beyond its messages.
    ChatResult chat(const QString &model, const ChatMessages &messages, const ChatOptions &options,
                    const ChatEvents &events) const;

    // What the server knows about a model (POST /api/show). Blocks; OllamaError for an unknown model.
    // should_stop is asked while waiting; a stop answers with no facts.
    ModelFacts show_model(const QString &model, const std::function<bool()> &should_stop = {}) const;

    // Loads a model without asking anything (a chat request with no messages) and applies the
    // options' keep_alive and num_ctx; returns once the server has it in memory, or when
    // should_stop answered yes. Blocks; OllamaError as for a chat.
    void load_model(const QString &model, const ChatOptions &options,
                    const std::function<bool()> &should_stop = {}) const;
    // The models the server holds in memory (GET /api/ps). Blocks.
    QList<LoadedModel> loaded_models(const std::function<bool()> &should_stop = {}) const;
    // The server's version text (GET /api/version). Blocks.
    QString version(const std::function<bool()> &should_stop = {}) const;
    // A time of the server ("2024-06-04T14:38:31.83753-07:00") in UTC; invalid when unreadable.
    static QDateTime parse_server_time(const QString &text);

    // The chat request body exactly as sent; each optional member only when asked for.
    static QByteArray chat_body(const QString &model, const ChatMessages &messages,
                                const ChatOptions &options = {});

private:
    class Reply;
    // The request step: sends the request (GET without a payload, POST with one) on a connection of
    // its own and waits for the status line and headers. Returns the open reply, or null when
    // should_stop (if given) answered yes while waiting.
    // wait_seconds bounds the silence before the status line (the client's timeout when 0).
    std::unique_ptr<Reply> _request(const QString &path, const Json *payload,
                                    const std::function<bool()> &should_stop = {},
                                    int wait_seconds = 0) const;

    QString _base_url;
    int _timeout;
    int _first_line_wait;
};
