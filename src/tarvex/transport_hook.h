#pragma once
// Where the run gets its transports. The run asks this factory for the transport of its
// connection type (1 Ftp, 2 Http, 4 Http2) with the settings of the run; a factory that
// returns nothing means the type is not available, which the run reports as a failed run.

#include "transports/transport.h"

#include <functional>
#include <memory>

namespace tarvex {

using TransportFactory =
    std::function<std::unique_ptr<Transport>(qint16 tipCon, const TransportConfig& config, TransportHost& host)>;

// The program's own transports: Ftp, Http and Http2.
TransportFactory defaultTransportFactory();

}  // namespace tarvex
