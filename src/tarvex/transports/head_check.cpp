/*
 * Turns the final status, status line and Content-Length of a HEAD answer into a RemoteCheck: a
 * size for 2xx, Fails for 404, 410 or any 3xx, and Unasked for every other status.
 */
#include "head_check.h"

#include "http_parse.h"

namespace tarvex {

RemoteCheck headAnswer(int status, const QString& statusLine, const std::optional<QByteArray>& contentLength)
{
    using Answer = RemoteCheck::Answer;
    if (status >= 200 && status <= 299) {
        // A 2xx with no Content-Length header still counts as found, with size -1.
        if (!contentLength) return RemoteCheck::ofSize(-1);
        const qint64 size = parseContentLength(*contentLength);
        // A negative result from parseContentLength marks header text it could not read as a
        // length, which gives NoSize instead of a size.
        if (size < 0) return {Answer::NoSize, -1, QStringLiteral("Content-Length no válido en la respuesta a HEAD")};
        return RemoteCheck::ofSize(size);
    }
    if (status == 404 || status == 410 || (status >= 300 && status <= 399))
        return {Answer::Fails, -1, QStringLiteral("el servidor responde ") + statusLine};
    if (status == 405 || status == 501)
        return {Answer::Unasked, -1, QStringLiteral("el servidor no contesta HEAD (") + statusLine + u')'};
    return {Answer::Unasked, -1, QStringLiteral("el servidor respondió a HEAD ") + statusLine};
}

}  // namespace tarvex
