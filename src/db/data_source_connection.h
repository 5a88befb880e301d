// An ODBC data source: the connection text names the data source (database)
// alone, or with user and password when either is given:
//   "DSN=%s"  or  "DSN=%s;Uid=%s;Pwd=%s;"
// The driver text is kept but not written.
// Values containing ';', '{' or '}' are written in braces (Connection).

#ifndef OCTDB_DB_DATA_SOURCE_CONNECTION_H_
#define OCTDB_DB_DATA_SOURCE_CONNECTION_H_

#include <cstdint>

#include "db/connection.h"

namespace octdb {

class DataSourceConnection : public Connection {
 public:
  // Copies every text; a null driver becomes empty. Does no ODBC work.
  DataSourceConnection(const Char* driver, const Char* server, const Char* database,
                       const Char* user, const Char* password);

  [[nodiscard]] int connect() override;
  WString connectionText() const override;
};

}  // namespace octdb

#endif  // OCTDB_DB_DATA_SOURCE_CONNECTION_H_
