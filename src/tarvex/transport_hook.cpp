#include "transport_hook.h"

#ifdef TARVEX_HAVE_TRANSPORTS
#include "ftp_transport.h"
#include "http_transports.h"
#endif

namespace tarvex {

// The one place where the network transports are plugged into the program. A type that the
// transports library does not provide yet gives no transport, which the run reports.
TransportFactory defaultTransportFactory()
{
    return [](qint16 tipCon, const TransportConfig& config, TransportHost& host) -> std::unique_ptr<Transport> {
#ifdef TARVEX_HAVE_TRANSPORTS
        switch (tipCon) {
        case 1: return std::make_unique<FtpTransport>(std::make_unique<FtpClient>(), host, config);
        case 2: return createHttp(host, config);
        case 4: return createHttp2(host, config);
        default: break;
        }
#else
        (void)tipCon;
        (void)config;
        (void)host;
#endif
        return nullptr;
    };
}

}  // namespace tarvex
