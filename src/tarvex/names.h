#pragma once
// Small text routines of the updater: folder and address completion, the switches, and the numbers
// read from settings, component lists and registry values.

#include <QString>
#include <optional>

namespace tarvex {

// A folder path trimmed of blanks and ending with "/"; an empty or blank path gives "/".
QString Dir_Cmpl(const QString& path);
// A server address trimmed of blanks and ending with "/".
QString Url_Cmpl(const QString& text);
// The address of a file on an HTTP server: "<server>/<Sfj>/<version folder>/<file>" after
// "http://" or "https://" (server is Srv without its scheme, as written). Sfj, the version folder
// and the file name are percent-encoded wherever they hold a character other than a letter, a
// digit, "-", ".", "_" or "~" ("/" of Sfj separates segments), so that a name holding "#", "?",
// "%" or a blank is fetched as it is written, never as a fragment, a query or another name.
QString httpFileAddress(const QString& scheme, const QString& server, const QString& Sfj, const QString& versionFolder,
                        const QString& file);
// The path unchanged when it ends with "/", otherwise the path and "/" (no trimming).
QString Pth_Cmpl(const QString& path);

// Whether the command line (its arguments joined by blanks) asks for the unattended run: trimmed
// of blanks and in upper case it must be exactly "/S".
bool isAutoSwitch(const QString& commandLine);
// Whether it asks for the dry run: "/P" in the same way.
bool isDryRunSwitch(const QString& commandLine);

// A whole text that is a decimal number: blanks around it, an optional sign, digits with an
// optional fraction after "." (at least one digit in all). Nothing when it is not one.
std::optional<double> decimalNumber(QStringView text);
// The leading decimal number of a text (blanks before it are skipped), as in the version part
// of a package name: "13abc" gives 13, "" and "abc" give 0. (A list line's version is read by
// sign::listVersion, which rounds the decimal text exactly.)
double leadingNumber(QStringView text);
// A number rounded to the nearest whole number, halves to the even neighbour; nothing when the
// result does not fit a 32-bit signed integer.
std::optional<qint32> roundToInt32(double value);

}  // namespace tarvex
