/*
 * Installs one package as its own transaction: plan, space check, staging, then commit.
 */
#include "unpack.h"

#include "transaction.h"

namespace tarvex {

void unpackPackage(const QString& package, const QString& destination, const UnpackTick& tick)
{
    FixTransaction t(destination);
    t.plan(package);
    t.checkSpace();
    // If anything throws before commit, the destructor removes what was staged.
    t.stage(tick);
    t.commit();
}

}  // namespace tarvex
