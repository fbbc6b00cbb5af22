#pragma once
// The two HTTP transports of the updater.
//
//   Http  (TipCon 2): the toolkit's HTTP client (QNetworkAccessManager); no CONN step.
//   Http2 (TipCon 4): the updater's own HTTP/1.1 client over a stream socket (QTcpSocket); CONN
//                     opens the socket, and each BAJA connects again when the server has closed it.
//
// Both write the body to the download's temporary file as it arrives and end every fetch with
// exactly one host call: downloadComplete when the whole body is on disk, downloadShort otherwise
// (a body cut short, an answer other than 2xx, a network or write error, a server silent for
// EsperaRed seconds), each failure but the plainly short body after a line that says why.

#include "transport.h"

#include <QAbstractSocket>
#include <QString>
#include <memory>

namespace tarvex {

std::unique_ptr<Transport> createHttp(TransportHost& host, const TransportConfig& config);
std::unique_ptr<Transport> createHttp2(TransportHost& host, const TransportConfig& config);

// The text Timer1 shows for a state of Http2's socket, in the socket control's words.
QString wscStateText(QAbstractSocket::SocketState state);

// The line logged when a server stays silent for EsperaRed seconds.
QString silenceLine(int seconds);
// The line of an answer whose body gives neither a Content-Length nor chunks, where its end by
// the close cannot be told from a cut (see each transport).
QString unframedLine();

}  // namespace tarvex
