// A DB2 database over TCP/IP:
//   "Driver={%s};Database=%s;Hostname=%s;Port=%d;Protocol=tcpip;Uid=%s;Pwd=%s;"
// The port defaults to 50000.
// Values containing ';', '{' or '}' are written in braces (Connection).

#ifndef OCTDB_DB_DB2_CONNECTION_H_
#define OCTDB_DB_DB2_CONNECTION_H_

#include <cstdint>

#include "db/connection.h"

namespace octdb {

class Db2Connection : public Connection {
 public:
  // Copies every text; a null driver becomes empty. Does no ODBC work.
  Db2Connection(const Char* driver, const Char* server, const Char* database,
                const Char* user, const Char* password);

  [[nodiscard]] int connect() override;
  WString connectionText() const override;

  static constexpr int32_t kDefaultPort = 50000;
  int32_t getPort() const { return port_; }
  void setPort(int32_t port) { port_ = port; }

 private:
  int32_t port_ = kDefaultPort;
};

}  // namespace octdb

#endif  // OCTDB_DB_DB2_CONNECTION_H_
