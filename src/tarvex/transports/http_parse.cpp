/*
 * Reads HTTP/1.1 responses from raw bytes and builds the request text the client sends. Header
 * lookups share one line walker that skips the status line. Http_Chunk decodes a chunked body
 * incrementally, keeping partial lines between calls. HttpResponse::feed gathers a bounded header
 * block, then headerComplete reads its framing, and body routes bytes either through deliver to
 * the sink or, for a non-2xx answer, into a discard count. closed() settles whatever state the
 * connection's end leaves.
 */
#include "http_parse.h"

#include "transport.h"

#include <QUrl>
#include <cmath>
#include <limits>

namespace tarvex {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Drops only spaces and tabs at both ends, e.g. " \t5 " gives "5"; an all-blank text gives the
// empty text.
QByteArray trimBlanks(QByteArray text)
{
    qsizetype from = 0, to = text.size();
    while (from < to && isBlank(text[from])) ++from;
    while (to > from && isBlank(text[to - 1])) --to;
    return text.mid(from, to - from);
}

// Returns -1 for a non-hex character, so callers use one call as both the digit test and the
// value.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls `line` for every header line of the block (the status line is skipped) with the name
// and the value; stops when it returns false.
template <typename Visit>
void eachHeader(const QByteArray& block, Visit&& line)
{
    // The walk starts after the first CR LF, so the status line is never visited; a block with no
    // CR LF yields no headers.
    qsizetype at = block.indexOf("\r\n");
    while (at >= 0) {
        const qsizetype from = at + 2;
        qsizetype end = block.indexOf("\r\n", from);
        // The last line may lack its CR LF; it then runs to the end of the block.
        if (end < 0) end = block.size();
        const QByteArrayView text(block.constData() + from, end - from);
        const qsizetype colon = text.indexOf(':');
        // Lines with no colon, or starting with one (colon == 0), are skipped; the value keeps its
        // leading blanks.
        if (colon > 0 && !line(text.first(colon), text.sliced(colon + 1))) return;
        // Stepping past the block's end stops the loop after its last line.
        at = end < block.size() ? end : -1;
    }
}

QByteArray authScheme(const QByteArray& block, const QByteArray& header)
{
    const QByteArray value = Http_Hdr(block, header);
    // E.g. "Basic realm=x" gives "Basic"; a missing header gives the empty text.
    const qsizetype blank = value.indexOf(' ');
    return blank < 0 ? value : value.left(blank);
}

}  // namespace

int Http_Cod(const QByteArray& block)
{
    // E.g. "HTTP/1.1 404 Not Found" has its first blank at 8, so mid gives "404"; "HTTP/1.1 20"
    // gives two characters and so 0.
    const qsizetype blank = block.indexOf(' ');
    if (blank < 0) return 0;
    const QByteArray code = block.mid(blank + 1, 3);
    if (code.size() != 3) return 0;
    for (char c : code)
        if (c < '0' || c > '9') return 0;
    // All three characters are digits here, so the result lies in 0..999.
    return code.toInt();
}

QByteArray Http_Hdr(const QByteArray& block, const QByteArray& name)
{
    QByteArray found;
    eachHeader(block, [&](QByteArrayView n, QByteArrayView value) {
        // Non-matching names continue the walk; the first match ends it, so duplicates after it
        // are ignored.
        if (n.compare(name, Qt::CaseInsensitive) != 0) return true;
        found = trimBlanks(value.toByteArray());
        return false;
    });
    return found;
}

bool Http_HasHdr(const QByteArray& block, const QByteArray& name)
{
    bool found = false;
    eachHeader(block, [&](QByteArrayView n, QByteArrayView) {
        // Returning !found stops at the first match, so found stays true.
        found = n.compare(name, Qt::CaseInsensitive) == 0;
        return !found;
    });
    return found;
}

QByteArray Http_AutWww(const QByteArray& block) { return authScheme(block, "WWW-Authenticate"); }
QByteArray Http_AutPrx(const QByteArray& block) { return authScheme(block, "Proxy-Authenticate"); }

QString Http_StatusLine(const QByteArray& block)
{
    qsizetype end = block.indexOf("\r\n");
    if (end < 0) end = block.size();
    // The cut to 200 bytes comes before conversion; Latin-1 maps each byte to exactly one
    // character.
    QString line = QString::fromLatin1(block.left(std::min<qsizetype>(end, 200)));
    for (QChar& c : line)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    return line;
}

// --- Http_Chunk --------------------------------------------------------------------------------

Http_Chunk::Status Http_Chunk::fail(const QString& why)
{
    // Once Malformed, later feed calls decode nothing, since the loop requires More.
    error_ = why;
    status_ = Status::Malformed;
    return status_;
}

// The size line in line_ (without its CR LF): hexadecimal digits, then optionally blanks and
// extensions after ";".
bool Http_Chunk::parseSizeLine()
{
    qsizetype i = 0;
    qint64 size = 0;
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    while (i < line_.size() && hexValue(line_[i]) >= 0) {
        // Checked before the shift: "7fffffffffffffff" reaches 2^59-1 after 15 digits, equal to
        // kMax >> 4, so the 16th digit is taken; "800000000000000" is 2^59 and fails.
        if (size > (kMax >> 4)) {
            fail(QStringLiteral("Respuesta HTTP no válida: tamaño de bloque demasiado grande"));
            return false;
        }
        size = (size << 4) | hexValue(line_[i]);
        ++i;
    }
    qsizetype rest = i;
    while (rest < line_.size() && isBlank(line_[rest])) ++rest;
    // At least one digit, then only blanks, or ";" and anything after it: "1a;x=y" gives 26, "1a
    // z" fails.
    if (i == 0 || (rest < line_.size() && line_[rest] != ';')) {
        fail(QStringLiteral("Respuesta HTTP no válida: tamaño de bloque incorrecto"));
        return false;
    }
    left_ = size;
    return true;
}

Http_Chunk::Status Http_Chunk::feed(const char* data, qsizetype size, const Sink& sink)
{
    qsizetype at = 0;
    while (status_ == Status::More && at < size) {
        switch (part_) {
        case Part::SizeLine: {
            // The size line may be split across feed calls; line_ gathers its pieces until the LF
            // arrives.
            const char* lf = static_cast<const char*>(memchr(data + at, '\n', size_t(size - at)));
            const qsizetype end = lf ? lf - data : size;
            line_.append(data + at, end - at);
            at = end;
            // The extra byte leaves room for the CR still held in line_.
            if (line_.size() > kMaxSizeLine + 1)
                return fail(QStringLiteral("Respuesta HTTP no válida: línea de tamaño de bloque demasiado larga"));
            if (!lf) break;
            ++at;   // the LF
            if (!line_.endsWith('\r'))
                return fail(QStringLiteral("Respuesta HTTP no válida: tamaño de bloque incorrecto"));
            line_.chop(1);
            if (!parseSizeLine()) return status_;
            line_.clear();
            // The last chunk ends decoding at once; its trailers and final CR LF are not read.
            if (left_ == 0) {
                status_ = Status::Done;
                return status_;
            }
            part_ = Part::Data;
            break;
        }
        case Part::Data: {
            const qsizetype n = qsizetype(std::min<qint64>(left_, size - at));
            // A refusing sink is told from a framing fault by the empty error.
            if (sink && !sink(data + at, n)) {
                error_.clear();
                status_ = Status::Malformed;
                return status_;
            }
            decoded_ += n;
            left_ -= n;
            at += n;
            if (left_ == 0) part_ = Part::DataEnd;
            break;
        }
        case Part::DataEnd:
            // The CR LF after the data of a chunk: exactly those two bytes.
            line_.append(data[at++]);
            if (line_ == "\r\n") {
                line_.clear();
                part_ = Part::SizeLine;
            } else if (line_ != "\r") {
                return fail(QStringLiteral("Respuesta HTTP no válida: bloque sin su fin de línea"));
            }
            break;
        }
    }
    return status_;
}

QByteArray Http_Chunk::decode(const QByteArray& body, bool* ok)
{
    QByteArray out;
    Http_Chunk chunk;
    const Status st = chunk.feed(body.constData(), body.size(), [&](const char* d, qsizetype n) {
        out.append(d, n);
        return true;
    });
    // Input that ends before the last chunk leaves More, which counts as not ok.
    if (ok) *ok = st == Status::Done;
    return out;
}

// --- HttpResponse ------------------------------------------------------------------------------

void HttpResponse::fail(const QString& why)
{
    error_ = why;
    state_ = State::Failed;
}

bool HttpResponse::deliver(const char* data, qsizetype size)
{
    // Returning true keeps chunk decoding going for an error answer while its bytes are dropped
    // uncounted.
    if (!success()) return true;   // the body of an error answer is never used
    if (sink_ && !sink_(data, size)) return false;
    received_ += size;
    return true;
}

void HttpResponse::feed(const char* data, qsizetype size)
{
    if (state_ == State::Header) {
        const qsizetype before = head_.size();
        // Backing up three bytes finds a terminator split across calls, e.g. "\r\n\r" then "\n".
        const qsizetype searchFrom = std::max<qsizetype>(0, before - 3);
        // Never gather more than the bound and the blank line that ends the block.
        head_.append(data, std::min<qsizetype>(size, kMaxHeader + 4 - before));
        const qsizetype end = head_.indexOf("\r\n\r\n", searchFrom);
        // end + 2 is the block's length with the last header's CR LF; without a terminator and
        // below the cap, it waits for more.
        if (end < 0 || end + 2 > kMaxHeader) {
            if (end >= 0 || head_.size() >= kMaxHeader + 4)
                fail(QStringLiteral("Respuesta HTTP no válida: cabecera de más de 64 KiB"));
            return;
        }
        // E.g. before = 10 and end = 20: the body starts at 24 in head_, so at 14 in this input.
        const qsizetype bodyFrom = end + 4 - before;   // where the body starts in this input
        headerComplete(end);
        head_.clear();
        // Failed, or Complete for a HEAD, reads no body.
        if (state_ != State::Body) return;
        data += bodyFrom;
        size -= bodyFrom;
    }
    if (state_ == State::Body && size > 0) body(data, size);
}

void HttpResponse::headerComplete(qsizetype end)
{
    block_ = head_.left(end + 2);
    status_ = Http_Cod(block_);
    state_ = State::Body;
    if (headOnly_) {
        state_ = State::Complete;
        return;
    }

    // Transfer-Encoding wins over Content-Length; only the exact value "chunked" (any case) is
    // accepted.
    if (Http_HasHdr(block_, "Transfer-Encoding")) {
        const QByteArray coding = Http_Hdr(block_, "Transfer-Encoding").toLower();
        if (coding != "chunked") {
            // A non-2xx answer is not failed here: length_ stays -1, so its body is dropped until
            // the close.
            if (success())
                fail(QStringLiteral("Respuesta HTTP no válida: Transfer-Encoding \"%1\" no admitido")
                         .arg(QString::fromLatin1(coding.left(60))));
            return;
        }
        chunked_ = true;
        return;
    }
    if (Http_HasHdr(block_, "Content-Length")) {
        length_ = parseContentLength(Http_Hdr(block_, "Content-Length"));
        // A bad length on a non-2xx answer leaves -1, framing it by the close instead.
        if (length_ < 0 && success()) {
            fail(QStringLiteral("Respuesta HTTP no válida: Content-Length incorrecto"));
            return;
        }
        if (length_ == 0) state_ = State::Complete;
    }
}

void HttpResponse::body(const char* data, qsizetype size)
{
    if (chunked_) {
        const auto st = chunks_.feed(data, size, [this](const char* d, qsizetype n) { return deliver(d, n); });
        if (st == Http_Chunk::Status::Done) state_ = State::Complete;
        else if (st == Http_Chunk::Status::Malformed) fail(chunks_.error());
        return;
    }
    qsizetype n = size;
    // Clamped to what the length still allows, e.g. length 100, 90 taken, 30 arriving gives 10;
    // error answers count by discarded_ instead.
    if (length_ >= 0) n = qsizetype(std::min<qint64>(size, length_ - (success() ? received_ : discarded_)));
    if (!success()) {
        discarded_ += n;
        if (length_ >= 0 && discarded_ >= length_) state_ = State::Complete;
        return;
    }
    if (!deliver(data, n)) {
        fail(QString());
        return;
    }
    if (length_ >= 0 && received_ >= length_) state_ = State::Complete;
}

void HttpResponse::closed()
{
    switch (state_) {
    case State::Header:
        fail(head_.isEmpty() ? QStringLiteral("El servidor cerró la conexión sin responder")
                             : QStringLiteral("El servidor cerró la conexión antes del fin de la cabecera"));
        break;
    case State::Body:
        // A framed body that has not ended is Short; an unframed one ends with the close and is
        // Complete.
        state_ = (chunked_ || length_ >= 0) ? State::Short : State::Complete;
        break;
    default:
        break;
    }
}

// --- Server, request, progress ------------------------------------------------------------------

HttpServer parseHttpServer(const QString& srv)
{
    HttpServer out;
    QString rest;
    out.tls = srvScheme(srv, &rest) == QLatin1String("https");
    QString text = rest.trimmed();
    const qsizetype slash = text.indexOf(QLatin1Char('/'));
    if (slash >= 0) text.truncate(slash);
    QUrl url;
    // Text with "@" or empty text leaves url invalid, so neither userinfo nor a blank setting
    // passes.
    if (!text.isEmpty() && !text.contains(QLatin1Char('@')))
        url = QUrl((out.tls ? QStringLiteral("https://") : QStringLiteral("http://")) + text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty()) {
        out.error = QStringLiteral("Servidor no válido: \"%1\"").arg(srv.trimmed());
        return out;
    }
    // With no explicit port, 443 or 80 follows tls.
    const int port = url.port(out.tls ? 443 : 80);
    if (port < 1 || port > 65535) {
        out.error = QStringLiteral("Servidor no válido: \"%1\"").arg(srv.trimmed());
        return out;
    }
    out.valid = true;
    out.host = url.host();
    out.port = quint16(port);
    // The Host header keeps the text as written, port included.
    out.hostHeader = text.toLatin1();
    return out;
}

QByteArray Http_Req(const QByteArray& target, const QByteArray& hostHeader, const QByteArray& extraHeaders,
                    const QByteArray& method)
{
    // The request ends with the blank line after extraHeaders; Connection: close asks the server
    // to end the connection after the answer.
    return method + ' ' + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nConnection: close\r\nAccept: */*\r\n" +
           extraHeaders + "\r\n";
}

QByteArray Http_Target(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        parsed.host().isEmpty())
        return {};
    return parsed.toEncoded();
}

QString progressText(qint64 received, qint64 expected)
{
    // E.g. (1500, 0) gives "1500 bytes"; (1, 3) rounds 33.3 to "33%".
    if (expected < 1) return QString::number(received) + QStringLiteral(" bytes");
    return QString::number(std::llround(double(received) * 100.0 / double(expected))) + QLatin1Char('%');
}

qint64 parseContentLength(const QByteArray& text)
{
    const QByteArray digits = trimBlanks(text);
    if (digits.isEmpty()) return -1;
    qint64 value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        // Rejects before multiplying when value * 10 + digit would pass the qint64 maximum.
        if (value > (std::numeric_limits<qint64>::max() - (c - '0')) / 10) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace tarvex
