/*
 * Removes only spaces from both ends by moving two indices inward, then copies once.
 */
#include "blanks.h"

namespace kv {

QString trimBlanks(const QString& s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && s[b] == u' ') ++b;
    while (e > b && s[e - 1] == u' ') --e;
    return s.mid(b, e - b);
}

}  // namespace kv
