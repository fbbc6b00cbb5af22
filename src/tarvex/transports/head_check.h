#pragma once
// How the HTTP transports read the answer to a dry run's HEAD, so that the dry run predicts what
// the GET of the real run would find.

#include "transport.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace tarvex {

// The final answer to a HEAD (after the redirects the transport follows): its status, its status
// line fit for the log, and its Content-Length as sent, if it had one.
//   2xx: the file is there; the Content-Length is its size when it is a believable number.
//   404, 410: the file is not there. Another 3xx: the GET would not be followed either.
//   405, 501: the server does not answer HEAD. Anything else: the server did not say.
RemoteCheck headAnswer(int status, const QString& statusLine, const std::optional<QByteArray>& contentLength);

}  // namespace tarvex
