#include "transport_hook.h"

#include "ftp_transport.h"
#include "http_transports.h"

namespace tarvex {

// The one place where the network transports are plugged into the program.
TransportFactory defaultTransportFactory()
{
    return [](qint16 tipCon, const TransportConfig& config, TransportHost& host) -> std::unique_ptr<Transport> {
        switch (tipCon) {
        case 1: return std::make_unique<FtpTransport>(std::make_unique<FtpClient>(), host, config);
        case 2: return createHttp(host, config);
        case 4: return createHttp2(host, config);
        default: return nullptr;
        }
    };
}

}  // namespace tarvex
