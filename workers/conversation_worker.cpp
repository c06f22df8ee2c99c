#include "workers/conversation_worker.h"

ConversationWorker::ConversationWorker(std::shared_ptr<const OllamaClient> client, SessionPtr session)
    : client(std::move(client)), session(std::move(session))
{
}

ConversationWorker::~ConversationWorker()
{
    request_stop();
    wait();
}

void ConversationWorker::request_pause() { _pause = true; }
void ConversationWorker::request_resume() { _pause = false; }
void ConversationWorker::request_stop()
{
    _stop = true;
    _pause = false;
}
bool ConversationWorker::_should_stop_stream() const { return _stop; }
void ConversationWorker::run() { emit completed(); }
