// Stored passwords: the enciphered form that the add-on accepts in the
// password field of a database line, so that configuration files need not
// hold the password in plain.
//
// The form: the password's bytes (Windows-1252), zero bytes up to a
// multiple of eight, each eight-byte block enciphered with XTEA (64
// cycles, 128-bit key), then one byte holding the number of zero bytes,
// all written as upper-case hexadecimal. The key is the text of
// OCTDB_PASSWORD_KEY (its first 16 bytes, zero-filled), or the add-on's
// built-in key when that is not set; the gateway must run with the same key.

#ifndef OCTHOST_PASSWORD_H_
#define OCTHOST_PASSWORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace octhost {

// One XTEA block, cycles rounds of both halves (the add-on uses 64).
void encipherBlock(uint32_t* y, uint32_t* z, const uint32_t key[4], int cycles);
void decipherBlock(uint32_t* y, uint32_t* z, const uint32_t key[4], int cycles);

// The four key words of a key text.
void keyWords(std::string_view keyText, uint32_t key[4]);
// $OCTDB_PASSWORD_KEY, or the built-in key.
std::string passwordKey();

// The enciphered form of a UTF-8 password; nullopt when it is empty or has
// a character outside Windows-1252.
std::optional<std::string> encipherPassword(std::string_view utf8, std::string_view keyText);
// The reverse, for checks; nullopt when text is not of the form.
std::optional<std::string> decipherPassword(std::string_view hex, std::string_view keyText);

}  // namespace octhost

#endif  // OCTHOST_PASSWORD_H_
