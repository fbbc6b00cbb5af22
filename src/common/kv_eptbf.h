#pragma once
// KV_EptBF: the protection of stored passwords. A password is stored as the Blowfish
// encryption (ECB, 8-byte blocks, PKCS #5 padding) of its bytes under a key text, written as
// uppercase hexadecimal digits: a text of k bytes (k >= 1) gives 16 * (k / 8 + 1) digits, the
// empty text gives the empty text.
//
// Texts and keys become bytes as UTF-8 (kv::textToBytes); decrypted bytes become text as UTF-8,
// or as Windows-1252 when they are not valid UTF-8, so that values encrypted on Windows from
// code-page bytes still decrypt right.
//
// Every call sets up its own key schedule; nothing is shared between calls.

#include <QByteArray>
#include <QString>
#include <optional>

namespace kv {

// The stored form of the text under the key; empty for an empty text. An empty key is used
// as the single byte 0.
QString EncryptString(const QString& text, const QString& key);

// The text whose stored form this is; empty for an empty input. Never fails: lower-case
// digits are read like upper-case ones, an odd number of characters gets a "0" appended, a pair
// that is not two hexadecimal digits is read leniently (its leading hexadecimal digits as a
// number, 0 when it begins with another character), bytes that do not fill a block are
// dropped, and padding is removed leniently (a last byte above 8 removes nothing; padding
// that would leave nothing gives the empty text). Input that was not made under this key
// decrypts to meaningless text without any error.
QString DecryptString(const QString& stored, const QString& key);

// The text whose stored form this is, for values that must be right rather than merely read:
// nothing when the input is not exactly what EncryptString makes (whole blocks of hexadecimal
// digits whose PKCS #5 padding is intact). Under another key the padding is wrong in about 255
// cases of 256, so a wrong key is almost always told apart from a right one. Empty for empty.
std::optional<QString> DecryptStrict(const QString& stored, const QString& key);

// The key of the program's own INI values ("Psw"): 20 lowercase letters.
QString builtInProgramKey();

// The key under which the suite stores its registry values "UsrBd" and "PswBd". It is derived
// at run time and never written down as a whole.
QString builtInSuiteKey();

// The layers below the texts, for tests and tools.
// Blowfish ECB over whole 8-byte blocks; trailing bytes that do not fill a block are dropped.
QByteArray blowfishEcb(const QByteArray& keyBytes, const QByteArray& data, bool encrypt);
// Hexadecimal digits to bytes with the lenient rules of DecryptString.
QByteArray hexToBytesLenient(const QString& hex);

}  // namespace kv
