#pragma once

// How an answer goes to the server: its body joined into one buffer when
// small, sent from where its pieces lie when large, and the headers every
// answer carries.

#include <microhttpd.h>

#include <string>

#include "http/handler.h"

namespace server {

// Queues `answer` on `connection`, with `request_id` as its X-Request-Id,
// and closes the connection after it when `close` says so. Takes the
// answer's body and pieces.
MHD_Result queue_answer(MHD_Connection* connection, Response& answer, const std::string& request_id,
                        bool close);

}  // namespace server
