/*
 * Formats the stored settings as a PostgreSQL ODBC connection string, built anew on each connect()
 * and passed to connectWithText().
 */
#include "db/postgresql_connection.h"

#include "port/format.h"

namespace octdb {

PostgreSQLConnection::PostgreSQLConnection(const Char* driver, const Char* server,
                                           const Char* database, const Char* user,
                                           const Char* password)
    : Connection(driver, server, database, user, password) {}

int PostgreSQLConnection::connect() { return connectWithText(connectionText()); }

WString PostgreSQLConnection::connectionText() const {
  // Database precedes server here, the reverse of the constructor's order: server "db1" and
  // database "sales" give "Database=sales;Server=db1;". The format supplies the driver's braces.
  return port::formatToString(OCT_T("Driver={%s};Database=%s;Server=%s;Uid=%s;Pwd=%s;"),
                              driverValue(getDriver()), attributeValue(getDatabase()),
                              attributeValue(getServer()), attributeValue(getUser()),
                              attributeValue(password()));
}

}  // namespace octdb
