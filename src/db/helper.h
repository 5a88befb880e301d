// Decoding of stored passwords.
//
// A password in a database line may be written in plain or enciphered. The
// enciphered form is the upper-case hexadecimal text of a byte string: the
// password bytes, zero to seven filler bytes that round the length up to a
// multiple of eight, each eight-byte block enciphered on its own with XTEA
// (128-bit key, 64 cycles), and one last byte, not enciphered, holding the
// number of filler bytes. Its text therefore has 16 * k + 2 characters.
//
// The system only deciphers; it holds no enciphering routine. The key comes
// from the environment variable OCTDB_PASSWORD_KEY and defaults to the
// built-in key. Decoding never fails loudly: a text of the enciphered shape
// whose bytes do not have the enciphered structure decodes to the empty
// password, and a wrong key silently gives a wrong password.

#ifndef OCTDB_DB_HELPER_H_
#define OCTDB_DB_HELPER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "port/platform.h"

namespace octdb {

class Helper {
 public:
  // The environment variable that overrides the key, and the built-in key
  // used when it is unset or empty.
  static constexpr const char* kPasswordKeyVariable = "OCTDB_PASSWORD_KEY";
  static constexpr const char* kDefaultPasswordKey = "309Kpl_Dorvane";

  Helper() = default;
  virtual ~Helper() = default;

  // True when text has the enciphered form's shape: at least 18 characters,
  // all of them upper-case hexadecimal digits. Null gives false.
  static bool isEncodedPassword(const Char* text);

  // The plain password of an enciphered text, up to its first zero byte;
  // the empty text when the bytes do not have the enciphered structure.
  static WString decodePassword(const Char* text);

  // Pairs of digits to bytes, high digit first; a last unpaired digit is
  // ignored. "0"-"9" count 0-9, "A"-"Z" count from 10 on, any other
  // character its code minus 87 (so "a"-"f" count 10-15); kept to 8 bits.
  static std::string hexToBytes(std::string_view hex);

  // Deciphers bytes (8 * k blocks and the filler count byte) into *plain
  // without the filler. Returns 1, or 0 when the length is not 8 * k + 1 or
  // the filler count is not 0 to 7; *plain is then empty.
  static int decipherBytes(std::string_view bytes, std::string* plain);

  // XTEA decipher of one block (y from bytes 0-3, z from bytes 4-7, each
  // little-endian) with 64 cycles under key.
  static void decipherBlock(uint32_t* y, uint32_t* z, const uint32_t key[4]);

  // The key text in force: OCTDB_PASSWORD_KEY when set and not empty, else
  // kDefaultPasswordKey. Read at each decoding.
  static std::string passwordKey();

  // The four key words of a key text: its bytes cut or zero-filled to 16,
  // each word little-endian.
  static void keyWords(std::string_view keyText, uint32_t key[4]);
};

}  // namespace octdb

#endif  // OCTDB_DB_HELPER_H_
