// An Oracle database; the server text is the DBQ value and the database
// name is not written:
//   "Driver={%s};Uid=%s;Pwd=%s;DBQ=%s"
// Values containing ';', '{' or '}' are written in braces (Connection).

#ifndef OCTDB_DB_ORACLE_CONNECTION_H_
#define OCTDB_DB_ORACLE_CONNECTION_H_

#include <cstdint>

#include "db/connection.h"

namespace octdb {

class OracleConnection : public Connection {
 public:
  // Copies every text; a null driver becomes empty. Does no ODBC work.
  OracleConnection(const Char* driver, const Char* server, const Char* database,
                   const Char* user, const Char* password);

  [[nodiscard]] int connect() override;
  WString connectionText() const override;
};

}  // namespace octdb

#endif  // OCTDB_DB_ORACLE_CONNECTION_H_
