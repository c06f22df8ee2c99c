#include "core/ollama_client.h"

OllamaClient::OllamaClient(const QString &base_url, int timeout) : _base_url(base_url), _timeout(timeout)
{
    while (_base_url.endsWith(QLatin1Char('/')))
        _base_url.chop(1);
}
