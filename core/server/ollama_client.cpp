#include "core/server/ollama_client.h"

#include "core/server/chat_stream.h"

#include "core/text.h"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;
using wire::filled_member;
using wire::whole_number;

namespace {

// Longest single wait before the caller's should_stop is asked again (a stop must act within 100 ms).
constexpr int WAIT_SLICE_MS = 50;

using Clock = std::chrono::steady_clock;

// The HTTP layer's words for a wait that took too long, kept as users and logs know them.
QString too_slow_text(int seconds)
{
    return QStringLiteral("Operation too slow. Less than 1 bytes/sec transferred the last %1 seconds")
        .arg(seconds);
}

QString overlong_text()
{
    return QStringLiteral("A line of the reply from Ollama is longer than %1 MB")
        .arg(OllamaClient::MAX_LINE_BYTES / (1024 * 1024));
}

// Whether the address names this machine, where a proxy from the environment has no business.
bool is_loopback(const QString &base_url)
{
    const QString host = QUrl(base_url).host().toLower();
    return host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")) ||
           host.startsWith(QLatin1String("127.")) || host == QLatin1String("::1") || host.isEmpty();
}

void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

QString curl_text(CURLcode code, const char *buffer)
{
    return QString::fromUtf8(buffer[0] ? buffer : curl_easy_strerror(code)).trimmed();
}

template <typename T, void (*cleanup)(T *)> struct CurlDeleter
{
    void operator()(T *handle) const { cleanup(handle); }
};
void cleanup_multi(CURLM *multi)
{
    curl_multi_cleanup(multi);
}
using EasyHandle = std::unique_ptr<CURL, CurlDeleter<CURL, curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, CurlDeleter<CURLM, cleanup_multi>>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter<curl_slist, curl_slist_free_all>>;

// The connection ended in the middle of a reply (the server stopped, crashed or was cut off).
class ConnectionLost : public HttpError
{
public:
    using HttpError::HttpError;
};

} // namespace

// One transfer on a connection of its own. An easy handle in a multi handle of its own, driven in
// short waits, so the caller can ask its stop flag while nothing arrives. curl's callbacks only
// collect bytes; everything that may throw runs outside them. Destruction closes the connection.
class OllamaClient::Reply
{
public:
    // wait_seconds bounds each silence on the connection (since the request or the last byte).
    Reply(const QByteArray &url, const QByteArray &payload, bool post, int timeout, int wait_seconds,
          bool loopback)
        : _wait_seconds(wait_seconds)
    {
        init_curl_once();
        _payload = payload;
        _headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        // An empty "Expect:" stops curl from waiting for "100 Continue" before sending a large body.
        if (_headers) curl_slist_append(_headers.get(), "Expect:");
        _multi.reset(curl_multi_init());
        _easy.reset(curl_easy_init());
        if (!_headers || !_multi || !_easy)
            throw HttpError(QStringLiteral("Could not start an HTTP transfer"));
        CURL *easy = _easy.get();
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, _headers.get());
        if (post) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, _payload.constData());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(_payload.size()));
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        // A proxy from the environment must not take the traffic to this machine.
        if (loopback) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, long(timeout));
        // No low-speed check: it averages over seconds, so pump() bounds each silence itself.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, _error);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Reply::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Reply::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        if (curl_multi_add_handle(_multi.get(), easy) != CURLM_OK)
            throw HttpError(QStringLiteral("Could not start an HTTP transfer"));
        _added = true;
    }

    ~Reply()
    {
        if (_added) curl_multi_remove_handle(_multi.get(), _easy.get());
    }

    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;

    bool headers_done() const { return _headers_done; }

    // From now on each silence may last this long; the clock restarts.
    void set_wait_bound(int seconds)
    {
        _wait_seconds = seconds;
        _last_data = Clock::now();
    }

    // Waits up to wait_ms for something to happen on the connection and lets curl process it.
    // A silence since the last byte longer than the wait bound fails the transfer.
    void pump(int wait_ms)
    {
        _buffer.compact();
        int running = 0;
        CURLMcode code = curl_multi_poll(_multi.get(), nullptr, 0, wait_ms, nullptr);
        if (code == CURLM_OK) code = curl_multi_perform(_multi.get(), &running);
        if (_callback_failure) std::rethrow_exception(_callback_failure);
        if (code != CURLM_OK) throw HttpError(QString::fromUtf8(curl_multi_strerror(code)));
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(_multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                _ended = true;
                _result = message->data.result;
            }
        }
        // Checked after curl has read what was waiting, so time the caller spent elsewhere never counts.
        if (!_ended && Clock::now() - _last_data > std::chrono::seconds(_wait_seconds))
            throw HttpError(too_slow_text(_wait_seconds));
    }

    // Pumps until the status line and headers are in or the transfer ended. False when
    // should_stop answered yes first.
    bool wait_for_headers(const std::function<bool()> &should_stop)
    {
        while (!_headers_done && !_ended) {
            pump(WAIT_SLICE_MS);
            if (!_headers_done && !_ended && should_stop && should_stop()) return false;
        }
        return true;
    }

    // The whole rest of the body; throws the HTTP layer's failure. Nothing when should_stop
    // (if given) answered yes first.
    std::optional<QByteArray> read_all(const std::function<bool()> &should_stop = {})
    {
        while (!_ended) {
            pump(WAIT_SLICE_MS);
            if (!_ended && should_stop && should_stop()) return std::nullopt;
        }
        if (_buffer.overlong()) throw HttpError(overlong_text());
        throw_if_failed();
        return _buffer.rest();
    }

    // Like read_all, but a failure just ends the body (for the text of an error reply).
    QByteArray read_all_quietly()
    {
        while (!_ended)
            pump(WAIT_SLICE_MS);
        return _buffer.rest();
    }

    enum class Next { Line, End, Stopped };

    // The next line without its line feed, or at the end of the stream what is left after the last
    // one. The view lives until the next call. While waiting, should_stop is asked after every slice.
    Next next_line(std::string_view &line, const std::function<bool()> &should_stop)
    {
        for (bool first = true;; first = false) {
            if (const auto taken = _buffer.take_line()) {
                line = *taken;
                return Next::Line;
            }
            // Nothing came in the last slice: the stop may act now.
            if (!first && should_stop()) return Next::Stopped;
            if (_buffer.overlong()) throw HttpError(overlong_text());
            if (_ended) {
                throw_if_failed();
                const auto rest = _buffer.take_rest();
                if (!rest) return Next::End;
                line = *rest;
                return Next::Line;
            }
            pump(WAIT_SLICE_MS);
        }
    }

    // The failure of a transfer that ended before any status line: could the request not even be
    // delivered (the server is unreachable), or did the server fail after receiving it?
    bool failed_before_sending() const
    {
        long sent = 0;
        curl_easy_getinfo(_easy.get(), CURLINFO_REQUEST_SIZE, &sent);
        return sent == 0 || _result == CURLE_SEND_ERROR;
    }

    QString failure() const { return curl_text(_result, _error); }

    long status() const
    {
        long code = 0;
        curl_easy_getinfo(_easy.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    QString reason_phrase() const { return _reason_phrase; }

    void throw_if_failed() const
    {
        if (!_ended || _result == CURLE_OK) return;
        if (_result == CURLE_PARTIAL_FILE || _result == CURLE_RECV_ERROR || _result == CURLE_GOT_NOTHING)
            throw ConnectionLost(failure());
        throw HttpError(failure());
    }

private:
    static size_t on_header(char *data, size_t size, size_t count, void *self)
    {
        auto *reply = static_cast<Reply *>(self);
        const std::string_view line(data, size * count);
        reply->_last_data = Clock::now();
        try {
            if (line.starts_with("HTTP/")) {
                // "HTTP/1.1 404 Not Found": the phrase follows the second space.
                const QByteArray status = QByteArray(line.data(), qsizetype(line.size())).trimmed();
                const QList<QByteArray> parts = status.split(' ');
                reply->_reason_phrase = QString::fromLatin1(parts.mid(2).join(' '));
                reply->_headers_done = false;
            } else if (line == "\r\n" || line == "\n") {
                // An interim "100 Continue" is followed by the real status line.
                reply->_headers_done = reply->status() >= 200;
            }
        } catch (...) {
            reply->_callback_failure = std::current_exception();
            return 0;
        }
        return size * count;
    }

    static size_t on_body(char *data, size_t size, size_t count, void *self)
    {
        auto *reply = static_cast<Reply *>(self);
        reply->_last_data = Clock::now();
        const auto length = qsizetype(size * count);
        try {
            // A line that outgrows the bound ends the transfer; the lines before it are still read.
            if (!reply->_buffer.append(data, length)) return 0;
        } catch (...) {
            reply->_callback_failure = std::current_exception();
            return 0;
        }
        return size * count;
    }

    QByteArray _payload;
    HeaderList _headers;
    MultiHandle _multi;
    EasyHandle _easy;
    bool _added = false;
    char _error[CURL_ERROR_SIZE] = {};
    std::exception_ptr _callback_failure;
    bool _headers_done = false;
    QString _reason_phrase;
    bool _ended = false;
    CURLcode _result = CURLE_OK;
    LineBuffer _buffer;
    int _wait_seconds;
    Clock::time_point _last_data = Clock::now();
};

namespace {

// The "error" text of an error reply's body; empty when it has none.
QString server_error_text(const QByteArray &body)
{
    simdjson::dom::parser parser;
    auto parsed = parser.parse(body.constData(), size_t(body.size()), true);
    if (!parsed.error() && parsed.value_unsafe().is_object()) {
        auto error = filled_member(parsed.value_unsafe().get_object().value_unsafe(), "error");
        if (error && error->is_string()) return json_string(*error);
    }
    return {};
}

// "HTTP 404 Not Found: model 'x' not found": the status, its phrase and the server's own text.
QString status_reason(long status, const QString &phrase, const QString &server_text)
{
    QString reason = QStringLiteral("HTTP %1").arg(status);
    if (!phrase.isEmpty()) reason += QLatin1Char(' ') + phrase;
    if (!server_text.isEmpty()) reason += QStringLiteral(": ") + server_text;
    return reason;
}

Json chat_payload(const QString &model, const ChatMessages &messages, const ChatOptions &options)
{
    Json::Array entries;
    entries.reserve(size_t(messages.size()));
    for (const ChatMessage &message : messages)
        entries.push_back(Json::Object{{QStringLiteral("role"), message.role},
                                       {QStringLiteral("content"), message.content}});
    Json::Object body{{QStringLiteral("model"), model},
                      {QStringLiteral("messages"), std::move(entries)},
                      {QStringLiteral("stream"), true}};
    Json::Object model_options;
    if (options.num_ctx > 0) model_options.emplace_back(QStringLiteral("num_ctx"), options.num_ctx);
    if (options.temperature) model_options.emplace_back(QStringLiteral("temperature"), *options.temperature);
    if (options.num_predict > 0)
        model_options.emplace_back(QStringLiteral("num_predict"), options.num_predict);
    if (!model_options.empty()) body.emplace_back(QStringLiteral("options"), std::move(model_options));
    if (options.format) body.emplace_back(QStringLiteral("format"), *options.format);
    if (options.think) body.emplace_back(QStringLiteral("think"), *options.think);
    if (options.keep_alive) body.emplace_back(QStringLiteral("keep_alive"), *options.keep_alive);
    return body;
}

// A name of the model list: a text as it is, another value in its JSON form.
QString name_text(element value)
{
    if (value.is_string()) return json_string(value);
    return QString::fromStdString(simdjson::minify(value));
}

// A whole answer body that must be one JSON object; `what` names it in the errors.
object read_answer_object(simdjson::dom::parser &parser, const QByteArray &body, const QString &what)
{
    element root;
    try {
        root = parse_json(parser, body);
    } catch (const FormatError &e) {
        throw HttpError(QStringLiteral("The %1 from Ollama is unreadable: %2").arg(what, e.message()));
    }
    if (!root.is_object())
        throw HttpError(QStringLiteral("The %1 from Ollama is not a JSON object").arg(what));
    return root.get_object().value_unsafe();
}

QStringList read_model_names(const QByteArray &body)
{
    simdjson::dom::parser parser;
    const object fields = read_answer_object(parser, body, QStringLiteral("model list"));
    QStringList names;
    auto models = filled_member(fields, "models");
    if (!models) return names;
    if (!models->is_array())
        throw HttpError(QStringLiteral("The model list from Ollama has a \"models\" that is not an array"));
    for (element entry : json_array(*models)) {
        if (!entry.is_object())
            throw HttpError(QStringLiteral("The model list from Ollama has an entry that is not an object"));
        const object fields = entry.get_object().value_unsafe();
        auto name = filled_member(fields, "name");
        if (!name) name = filled_member(fields, "model");
        if (name) names.append(name_text(*name));
    }
    return names;
}

// Stable, by the lower-case form compared code point by code point.
void sort_model_names(QStringList &names)
{
    std::vector<std::pair<QString, QString>> keyed;
    keyed.reserve(size_t(names.size()));
    for (const QString &name : names)
        keyed.emplace_back(lower_case(name), name);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return compare_code_points(a.first, b.first) < 0; });
    for (qsizetype i = 0; i < names.size(); ++i)
        names[i] = keyed[size_t(i)].second;
}

// "num_ctx                        8192" among the lines of a Modelfile's parameters.
qint64 parameter_num_ctx(const QString &parameters)
{
    for (const QString &line : parameters.split(QLatin1Char('\n'))) {
        const QStringList words = line.simplified().split(QLatin1Char(' '));
        if (words.size() == 2 && words[0] == QLatin1String("num_ctx")) {
            bool ok = false;
            const qint64 value = words[1].toLongLong(&ok);
            if (ok && value > 0) return value;
        }
    }
    return 0;
}

ModelFacts read_model_facts(const QByteArray &body)
{
    simdjson::dom::parser parser;
    const object fields = read_answer_object(parser, body, QStringLiteral("model details"));
    ModelFacts facts;
    if (auto parameters = filled_member(fields, "parameters"); parameters && parameters->is_string())
        facts.num_ctx = parameter_num_ctx(json_string(*parameters));
    if (auto info = filled_member(fields, "model_info"); info && info->is_object()) {
        const object entries = info->get_object().value_unsafe();
        // The key is named after the architecture: "llama.context_length", "qwen2.context_length", ...
        std::string key;
        if (auto architecture = filled_member(entries, "general.architecture");
            architecture && architecture->is_string())
            key = std::string(architecture->get_string().value_unsafe()) + ".context_length";
        for (auto [name, value] : entries) {
            const bool named = key.empty() ? name.ends_with(".context_length") : name == key;
            if (named && whole_number(entries, name) > 0) {
                facts.context_length = whole_number(entries, name);
                break;
            }
        }
    }
    if (auto capabilities = filled_member(fields, "capabilities"); capabilities && capabilities->is_array())
        for (element entry : json_array(*capabilities))
            if (entry.is_string()) facts.capabilities.append(json_string(entry));
    return facts;
}

QList<LoadedModel> read_loaded_models(const QByteArray &body)
{
    simdjson::dom::parser parser;
    const object fields = read_answer_object(parser, body, QStringLiteral("list of loaded models"));
    QList<LoadedModel> loaded;
    auto models = filled_member(fields, "models");
    if (!models || !models->is_array()) return loaded;
    for (element entry : json_array(*models)) {
        if (!entry.is_object()) continue;
        const object model = entry.get_object().value_unsafe();
        LoadedModel item;
        auto name = filled_member(model, "name");
        if (!name) name = filled_member(model, "model");
        if (!name) continue;
        item.name = name_text(*name);
        item.size = whole_number(model, "size");
        item.size_vram = whole_number(model, "size_vram");
        item.context_length = whole_number(model, "context_length");
        if (auto expires = filled_member(model, "expires_at"); expires && expires->is_string())
            item.expires_at = OllamaClient::parse_server_time(json_string(*expires));
        loaded.append(item);
    }
    return loaded;
}

} // namespace

OllamaClient::OllamaClient(const QString &base_url, int timeout, int first_line_wait)
    : _base_url(base_url), _timeout(timeout), _first_line_wait(first_line_wait)
{
    while (_base_url.endsWith(QLatin1Char('/')))
        _base_url.chop(1);
}

QString OllamaClient::address_from_host(const QString &host)
{
    QString rest = host.trimmed();
    if (rest.isEmpty()) return QStringLiteral("http://127.0.0.1:11434");
    QString scheme = QStringLiteral("http");
    if (const qsizetype mark = rest.indexOf(QLatin1String("://")); mark >= 0) {
        scheme = rest.left(mark).toLower();
        rest = rest.mid(mark + 3);
    }
    QString path;
    if (const qsizetype slash = rest.indexOf(QLatin1Char('/')); slash >= 0) {
        path = rest.mid(slash);
        rest = rest.left(slash);
    }
    QString name = rest;
    QString port;
    if (rest.startsWith(QLatin1Char('['))) {
        // "[::1]:11434": an IPv6 address in brackets, the port after them.
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        name = close > 0 ? rest.mid(1, close - 1) : rest.mid(1);
        if (close > 0 && rest.mid(close + 1).startsWith(QLatin1Char(':'))) port = rest.mid(close + 2);
    } else if (rest.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        name = rest.left(colon);
        port = rest.mid(colon + 1);
    }
    // The address a server listens on for every interface; a client reaches it on this machine.
    if (name.isEmpty() || name == QLatin1String("0.0.0.0")) name = QStringLiteral("127.0.0.1");
    if (name == QLatin1String("::")) name = QStringLiteral("::1");
    if (name.contains(QLatin1Char(':'))) name = QLatin1Char('[') + name + QLatin1Char(']');
    if (port.isEmpty()) port = QStringLiteral("11434");
    return scheme + QLatin1String("://") + name + QLatin1Char(':') + port + path;
}

QString OllamaClient::address_from_environment()
{
    return address_from_host(qEnvironmentVariable("OLLAMA_HOST"));
}

QByteArray OllamaClient::chat_body(const QString &model, const ChatMessages &messages,
                                   const ChatOptions &options)
{
    return write_compact_ascii(chat_payload(model, messages, options));
}

std::unique_ptr<OllamaClient::Reply> OllamaClient::_request(const QString &path, const Json *payload,
                                                            const std::function<bool()> &should_stop,
                                                            int wait_seconds) const
{
    const auto unreachable = [this](const QString &reason) {
        return OllamaError(QStringLiteral("Could not connect to Ollama at %1: %2").arg(_base_url, reason),
                           reason);
    };
    auto reply = std::make_unique<Reply>(
        (_base_url + path).toUtf8(), payload ? write_compact_ascii(*payload) : QByteArray(),
        payload != nullptr, _timeout, wait_seconds > 0 ? wait_seconds : _timeout, is_loopback(_base_url));
    if (!reply->wait_for_headers(should_stop)) return nullptr;
    if (!reply->headers_done()) {
        if (reply->failed_before_sending()) throw unreachable(reply->failure());
        reply->throw_if_failed();
    }
    const long status = reply->status();
    if (status < 200 || status > 299) {
        // The server was reached and answered: say what it answered, not that it was unreachable.
        const QString server_text = server_error_text(reply->read_all_quietly());
        const QString reason = status_reason(status, reply->reason_phrase(), server_text);
        const QString message = status >= 400 && status < 500
                                    ? QStringLiteral("Ollama at %1 refused the request: %2")
                                    : QStringLiteral("Ollama at %1 could not serve the request: %2");
        throw OllamaRefusal(message.arg(_base_url, reason), reason, status, server_text);
    }
    return reply;
}

QStringList OllamaClient::list_models(const std::function<bool()> &should_stop) const
{
    const std::unique_ptr<Reply> reply = _request(QStringLiteral("/api/tags"), nullptr, should_stop);
    if (!reply) return {};
    const std::optional<QByteArray> body = reply->read_all(should_stop);
    if (!body) return {};
    QStringList names = read_model_names(*body);
    sort_model_names(names);
    return names;
}

QString OllamaClient::stream_chat(const QString &model, const ChatMessages &messages,
                                  const std::function<void(const QString &)> &on_token,
                                  const std::function<bool()> &should_stop) const
{
    ChatEvents events;
    events.on_token = on_token;
    events.should_stop = should_stop;
    return chat(model, messages, {}, events).reply;
}

ChatResult OllamaClient::chat(const QString &model, const ChatMessages &messages, const ChatOptions &options,
                              const ChatEvents &events) const
{
    const std::function<bool()> should_stop =
        events.should_stop ? events.should_stop : std::function<bool()>([] { return false; });
    const Json payload = chat_payload(model, messages, options);
    ChatResult result;
    try {
        const std::unique_ptr<Reply> reply =
            _request(QStringLiteral("/api/chat"), &payload, should_stop, _first_line_wait);
        if (!reply) return result;
        simdjson::dom::parser parser;
        std::string_view line;
        bool first = true;
        while (!should_stop() && reply->next_line(line, should_stop) == Reply::Next::Line) {
            if (first) {
                // The model is loaded and the prompt read: from now on every wait is the usual one.
                first = false;
                reply->set_wait_bound(_timeout);
                if (events.on_first_line) events.on_first_line();
            }
            // A stop that came while a long line arrived acts before the line is read.
            if (should_stop()) break;
            const std::optional<StreamLine> read = read_stream_line(parser, line);
            if (!read) continue;
            if (!read->thinking.isEmpty() && events.on_thinking) events.on_thinking(read->thinking);
            if (!read->piece.isEmpty()) {
                result.reply += read->piece;
                if (events.on_token) events.on_token(read->piece);
            }
            if (read->done) {
                result.figures = read->figures;
                break;
            }
        }
    } catch (const ConnectionLost &lost) {
        throw HttpError(QStringLiteral("Lost the connection to Ollama at %1 while %2 was replying; "
                                       "the server may have stopped or restarted: %3")
                            .arg(_base_url, model, lost.message()));
    }
    return result;
}

void OllamaClient::load_model(const QString &model, const ChatOptions &options,
                              const std::function<bool()> &should_stop) const
{
    const Json payload = chat_payload(model, {}, options);
    const std::unique_ptr<Reply> reply =
        _request(QStringLiteral("/api/chat"), &payload, should_stop, _first_line_wait);
    if (!reply) return;
    const std::optional<QByteArray> body = reply->read_all(should_stop);
    if (!body) return;
    // One object, {"done": true, "done_reason": "load"}; a failure while loading is an "error" line.
    simdjson::dom::parser parser;
    for (const QByteArray &line : body->split('\n'))
        if (!line.trimmed().isEmpty())
            read_stream_line(parser, std::string_view(line.constData(), size_t(line.size())));
}

QList<LoadedModel> OllamaClient::loaded_models(const std::function<bool()> &should_stop) const
{
    const std::unique_ptr<Reply> reply = _request(QStringLiteral("/api/ps"), nullptr, should_stop);
    if (!reply) return {};
    const std::optional<QByteArray> body = reply->read_all(should_stop);
    return body ? read_loaded_models(*body) : QList<LoadedModel>();
}

QString OllamaClient::version(const std::function<bool()> &should_stop) const
{
    const std::unique_ptr<Reply> reply = _request(QStringLiteral("/api/version"), nullptr, should_stop);
    if (!reply) return {};
    const std::optional<QByteArray> body = reply->read_all(should_stop);
    if (!body) return {};
    simdjson::dom::parser parser;
    const object fields = read_answer_object(parser, *body, QStringLiteral("version"));
    auto text = filled_member(fields, "version");
    return text && text->is_string() ? json_string(*text) : QString();
}

QDateTime OllamaClient::parse_server_time(const QString &text)
{
    // Qt reads at most milliseconds; the server writes up to nanoseconds.
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)(?:\\.(\\d+))?(Z|[+-]\\d\\d:\\d\\d)$"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch()) return {};
    const QString millis = (match.captured(2) + QStringLiteral("000")).left(3);
    const QDateTime time = QDateTime::fromString(
        match.captured(1) + QLatin1Char('.') + millis + match.captured(3), Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC() : QDateTime();
}

ModelFacts OllamaClient::show_model(const QString &model, const std::function<bool()> &should_stop) const
{
    const Json payload = Json::Object{{QStringLiteral("model"), model}};
    const std::unique_ptr<Reply> reply = _request(QStringLiteral("/api/show"), &payload, should_stop);
    if (!reply) return {};
    const std::optional<QByteArray> body = reply->read_all(should_stop);
    return body ? read_model_facts(*body) : ModelFacts();
}
