#include "transport_hook.h"

namespace tarvex {

// The one place where the network transports are plugged into the program: return them here
// once the transports library provides them. Until then every network type reports that it is
// not available.
TransportFactory defaultTransportFactory()
{
    return [](qint16, const TransportConfig&, TransportHost&) -> std::unique_ptr<Transport> { return nullptr; };
}

}  // namespace tarvex
