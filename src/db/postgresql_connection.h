// A PostgreSQL database. The text carries no port, so the driver uses its
// default one; a server text that is a folder names a Unix-domain socket:
//   "Driver={%s};Database=%s;Server=%s;Uid=%s;Pwd=%s;"
// Values containing ';', '{' or '}' are written in braces (Connection).

#ifndef OCTDB_DB_POSTGRESQL_CONNECTION_H_
#define OCTDB_DB_POSTGRESQL_CONNECTION_H_

#include <cstdint>

#include "db/connection.h"

namespace octdb {

class PostgreSQLConnection : public Connection {
 public:
  // Copies every text; a null driver becomes empty. Does no ODBC work.
  PostgreSQLConnection(const Char* driver, const Char* server, const Char* database,
                       const Char* user, const Char* password);

  [[nodiscard]] int connect() override;
  WString connectionText() const override;
};

}  // namespace octdb

#endif  // OCTDB_DB_POSTGRESQL_CONNECTION_H_
