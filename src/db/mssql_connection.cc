/*
 * Builds the ODBC connection text for SQL Server from the values Connection holds and passes it to
 * connectWithText, whose result connect returns unchanged.
 */
#include "db/mssql_connection.h"

#include "port/format.h"

namespace octdb {

MsSQLConnection::MsSQLConnection(const Char* driver, const Char* server, const Char* database,
                                 const Char* user, const Char* password)
    : Connection(driver, server, database, user, password) {}

int MsSQLConnection::connect() { return connectWithText(connectionText()); }

WString MsSQLConnection::connectionText() const {
  // The arguments must follow the order of the marks in the format.
  return port::formatToString(
      OCT_T("Driver={%s};Server=%s;Trusted_Connection=no;Database=%s;Uid=%s;Pwd=%s;"),
      driverValue(getDriver()), attributeValue(getServer()), attributeValue(getDatabase()),
      attributeValue(getUser()), attributeValue(password()));
}

}  // namespace octdb
