#include "core/ollama_client.h"

#include "core/text.h"

#include <algorithm>
#include <curl/curl.h>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

namespace {

// Longest single wait before the caller's should_stop is asked again (a stop must act within 100 ms).
constexpr int WAIT_SLICE_MS = 50;

void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The member's value unless it is absent or blank.
std::optional<element> filled_member(object source, std::string_view key)
{
    auto found = source.at_key(key);
    if (found.error() || json_is_blank(found.value_unsafe())) return std::nullopt;
    return found.value_unsafe();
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

} // namespace

// One transfer on a connection of its own. An easy handle in a multi handle of its own, driven in
// short waits, so the caller can ask its stop flag while nothing arrives. curl's callbacks only
// collect bytes; everything that may throw runs outside them. Destruction closes the connection.
class OllamaClient::Reply
{
public:
    Reply(const QByteArray &url, const QByteArray &payload, bool post, int timeout)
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
        // The server is local: a proxy from the environment must not take the loopback traffic.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, long(timeout));
        // Less than one byte over `timeout` seconds: a single wait for data took too long.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long(timeout));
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

    // Waits up to wait_ms for something to happen on the connection and lets curl process it.
    void pump(int wait_ms)
    {
        compact();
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

    // The whole rest of the body; throws the HTTP layer's failure.
    QByteArray read_all()
    {
        while (!_ended)
            pump(WAIT_SLICE_MS);
        throw_if_failed();
        compact();
        return _received;
    }

    // Like read_all, but a failure just ends the body (for the text of an error reply).
    QByteArray read_all_quietly()
    {
        while (!_ended)
            pump(WAIT_SLICE_MS);
        compact();
        return _received;
    }

    enum class Next { Line, End, Stopped };

    // The next line without its line feed, or at the end of the stream what is left after the last
    // one. The view lives until the next call. While waiting, should_stop is asked after every slice.
    Next next_line(std::string_view &line, const std::function<bool()> &should_stop)
    {
        for (;;) {
            const qsizetype feed = _received.indexOf('\n', _scanned);
            if (feed >= 0) {
                line = view(_consumed, feed);
                _consumed = _scanned = feed + 1;
                return Next::Line;
            }
            _scanned = _received.size();
            if (_ended) {
                throw_if_failed();
                if (_consumed == _received.size()) return Next::End;
                line = view(_consumed, _received.size());
                _consumed = _scanned = _received.size();
                return Next::Line;
            }
            pump(WAIT_SLICE_MS);
            if (!_ended && _received.indexOf('\n', _scanned) < 0 && should_stop()) return Next::Stopped;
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
        if (_ended && _result != CURLE_OK) throw HttpError(failure());
    }

private:
    std::string_view view(qsizetype from, qsizetype to) const
    {
        return std::string_view(_received.constData() + from, size_t(to - from));
    }

    // Drops the bytes already handed out, so the buffer holds at most the line in progress.
    void compact()
    {
        if (_consumed == 0) return;
        _received.remove(0, _consumed);
        _scanned -= _consumed;
        _consumed = 0;
    }

    static size_t on_header(char *data, size_t size, size_t count, void *self)
    {
        auto *reply = static_cast<Reply *>(self);
        const std::string_view line(data, size * count);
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
        try {
            reply->_received.append(data, qsizetype(size * count));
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
    QByteArray _received;
    qsizetype _consumed = 0; // bytes handed out as lines
    qsizetype _scanned = 0;  // bytes known to hold no line feed after _consumed
};

namespace {

// "HTTP 404 Not Found: model 'x' not found": the status, its phrase and the server's own text.
QString status_reason(long status, const QString &phrase, const QByteArray &body)
{
    QString reason = QStringLiteral("HTTP %1").arg(status);
    if (!phrase.isEmpty()) reason += QLatin1Char(' ') + phrase;
    simdjson::dom::parser parser;
    auto parsed = parser.parse(body.constData(), size_t(body.size()), true);
    if (!parsed.error() && parsed.value_unsafe().is_object()) {
        auto error = filled_member(parsed.value_unsafe().get_object().value_unsafe(), "error");
        if (error && error->is_string()) reason += QStringLiteral(": ") + json_string(*error);
    }
    return reason;
}

Json chat_payload(const QString &model, const ChatMessages &messages)
{
    Json::Array entries;
    entries.reserve(size_t(messages.size()));
    for (const ChatMessage &message : messages)
        entries.push_back(Json::Object{{QStringLiteral("role"), message.role},
                                       {QStringLiteral("content"), message.content}});
    return Json::Object{{QStringLiteral("model"), model},
                        {QStringLiteral("messages"), std::move(entries)},
                        {QStringLiteral("stream"), true}};
}

// One line of a chat stream, read.
struct StreamLine
{
    QString piece;
    bool done = false;
};

// Reads one chat line. Not JSON: nullopt (the line is skipped). Not UTF-8, not an object, or a
// "message" that is not an object: HttpError. An "error" text from the server: OllamaError.
std::optional<StreamLine> read_stream_line(simdjson::dom::parser &parser, std::string_view line)
{
    auto parsed = parser.parse(line.data(), line.size(), true);
    if (parsed.error() == simdjson::UTF8_ERROR)
        throw HttpError(QStringLiteral("A line of the reply from Ollama is not valid UTF-8"));
    if (parsed.error()) return std::nullopt;
    if (!parsed.value_unsafe().is_object())
        throw HttpError(QStringLiteral("A line of the reply from Ollama is not a JSON object"));
    const object fields = parsed.value_unsafe().get_object().value_unsafe();
    // A failure after streaming began arrives as an error line, followed by an end without "done".
    if (auto error = filled_member(fields, "error"); error && error->is_string())
        throw OllamaError(QStringLiteral("Ollama reported an error: %1").arg(json_string(*error)));
    StreamLine result;
    if (auto message = filled_member(fields, "message")) {
        if (!message->is_object())
            throw HttpError(
                QStringLiteral("A line of the reply from Ollama has a \"message\" that is not an object"));
        if (auto content = filled_member(message->get_object().value_unsafe(), "content")) {
            if (!content->is_string())
                throw HttpError(
                    QStringLiteral("A line of the reply from Ollama has a \"content\" that is not text"));
            result.piece = json_string(*content);
        }
    }
    result.done = filled_member(fields, "done").has_value();
    return result;
}

// A name of the model list: a text as it is, another value in its JSON form.
QString name_text(element value)
{
    if (value.is_string()) return json_string(value);
    return QString::fromStdString(simdjson::minify(value));
}

QStringList read_model_names(const QByteArray &body)
{
    simdjson::dom::parser parser;
    element root;
    try {
        root = parse_json(parser, body);
    } catch (const FormatError &e) {
        throw HttpError(QStringLiteral("The model list from Ollama is unreadable: %1").arg(e.message()));
    }
    if (!root.is_object()) throw HttpError(QStringLiteral("The model list from Ollama is not a JSON object"));
    QStringList names;
    auto models = filled_member(root.get_object().value_unsafe(), "models");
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

} // namespace

OllamaClient::OllamaClient(const QString &base_url, int timeout) : _base_url(base_url), _timeout(timeout)
{
    while (_base_url.endsWith(QLatin1Char('/')))
        _base_url.chop(1);
}

QByteArray OllamaClient::chat_body(const QString &model, const ChatMessages &messages)
{
    return write_compact_ascii(chat_payload(model, messages));
}

std::unique_ptr<OllamaClient::Reply> OllamaClient::_request(const QString &path, const Json *payload,
                                                            const std::function<bool()> &should_stop) const
{
    const auto unreachable = [this](const QString &reason) {
        return OllamaError(QStringLiteral("Could not connect to Ollama at %1: %2").arg(_base_url, reason),
                           reason);
    };
    auto reply = std::make_unique<Reply>((_base_url + path).toUtf8(),
                                         payload ? write_compact_ascii(*payload) : QByteArray(),
                                         payload != nullptr, _timeout);
    if (!reply->wait_for_headers(should_stop)) return nullptr;
    if (!reply->headers_done()) {
        if (reply->failed_before_sending()) throw unreachable(reply->failure());
        reply->throw_if_failed();
    }
    const long status = reply->status();
    if (status < 200 || status > 299)
        throw unreachable(status_reason(status, reply->reason_phrase(), reply->read_all_quietly()));
    return reply;
}

QStringList OllamaClient::list_models() const
{
    QByteArray body = _request(QStringLiteral("/api/tags"), nullptr)->read_all();
    QStringList names = read_model_names(body);
    sort_model_names(names);
    return names;
}

QString OllamaClient::stream_chat(const QString &model, const ChatMessages &messages,
                                  const std::function<void(const QString &)> &on_token,
                                  const std::function<bool()> &should_stop) const
{
    const Json payload = chat_payload(model, messages);
    const std::unique_ptr<Reply> reply = _request(QStringLiteral("/api/chat"), &payload, should_stop);
    QString collected;
    if (!reply) return collected;
    simdjson::dom::parser parser;
    std::string_view line;
    while (!should_stop() && reply->next_line(line, should_stop) == Reply::Next::Line) {
        const std::optional<StreamLine> read = read_stream_line(parser, line);
        if (!read) continue;
        if (!read->piece.isEmpty()) {
            collected += read->piece;
            on_token(read->piece);
        }
        if (read->done) break;
    }
    return collected;
}
