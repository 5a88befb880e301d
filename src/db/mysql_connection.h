// A MySQL or MariaDB database:
//   "Driver={%s};Database=%s;Uid=%s;Pwd=%s;Server=%s;Port=%d;Option=%d"
// and, when the database is empty, the form without it (with its blank):
//   "Driver={%s}; Uid=%s;Pwd=%s;Server=%s;Port=%d;Option=%d"
// The port defaults to 3306, the option word to 3.
// Values containing ';', '{' or '}' are written in braces (Connection).

#ifndef OCTDB_DB_MYSQL_CONNECTION_H_
#define OCTDB_DB_MYSQL_CONNECTION_H_

#include <cstdint>

#include "db/connection.h"

namespace octdb {

class MySQLConnection : public Connection {
 public:
  // Copies every text; a null driver becomes empty. Does no ODBC work.
  MySQLConnection(const Char* driver, const Char* server, const Char* database,
                  const Char* user, const Char* password);

  [[nodiscard]] int connect() override;
  WString connectionText() const override;

  static constexpr int32_t kDefaultPort = 3306;
  int32_t getPort() const { return port_; }
  void setPort(int32_t port) { port_ = port; }

  static constexpr int32_t kDefaultOption = 3;
  int32_t getOption() const { return option_; }
  void setOption(int32_t option) { option_ = option; }

 private:
  int32_t port_ = kDefaultPort;
  int32_t option_ = kDefaultOption;
};

}  // namespace octdb

#endif  // OCTDB_DB_MYSQL_CONNECTION_H_
