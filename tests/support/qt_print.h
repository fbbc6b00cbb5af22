/*
 * Gives gtest PrintTo overloads for Qt types, so failed assertions show QString, QByteArray and
 * QVariant as quoted text.
 */
#pragma once
// Readable failure messages for Qt texts and byte arrays.

#include <QByteArray>
#include <QString>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QByteArray& b, std::ostream* os)
{
    *os << '"';
    for (char c : b) {
        const auto u = static_cast<unsigned char>(c);
        // Backslash and quote are escaped, printable ASCII passes, CR and LF get short escapes,
        // and anything else becomes \xHH: byte 7 prints as \x07.
        if (u == '\\' || u == '"') *os << '\\' << c;
        else if (u >= 0x20 && u < 0x7F) *os << c;
        else if (u == '\r') *os << "\\r";
        else if (u == '\n') *os << "\\n";
        else {
            const char* hex = "0123456789ABCDEF";
            *os << "\\x" << hex[u >> 4] << hex[u & 15];
        }
    }
    *os << '"';
}

#include <QVariant>

inline void PrintTo(const QVariant& v, std::ostream* os)
{
    *os << (v.isValid() ? v.metaType().name() : "invalid") << ' ';
    // Byte arrays keep the byte escaping; other types print through toString().
    if (v.typeId() == QMetaType::QByteArray) PrintTo(v.toByteArray(), os);
    else PrintTo(v.toString(), os);
}
