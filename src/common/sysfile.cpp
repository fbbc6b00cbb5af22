/*
 * Turns an errno value into the system's text for it.
 */
#include "sysfile.h"

#include <cstring>

namespace kv {

QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

}  // namespace kv
