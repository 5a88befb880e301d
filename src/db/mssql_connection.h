// A SQL Server database with SQL Server authentication:
//   "Driver={%s};Server=%s;Trusted_Connection=no;Database=%s;Uid=%s;Pwd=%s;"
// Values containing ';', '{' or '}' are written in braces (Connection).

#ifndef OCTDB_DB_MSSQL_CONNECTION_H_
#define OCTDB_DB_MSSQL_CONNECTION_H_

#include <cstdint>

#include "db/connection.h"

namespace octdb {

class MsSQLConnection : public Connection {
 public:
  // Copies every text; a null driver becomes empty. Does no ODBC work.
  MsSQLConnection(const Char* driver, const Char* server, const Char* database,
                  const Char* user, const Char* password);

  [[nodiscard]] int connect() override;
  WString connectionText() const override;
};

}  // namespace octdb

#endif  // OCTDB_DB_MSSQL_CONNECTION_H_
