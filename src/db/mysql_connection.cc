/*
 * Builds the ODBC connection text for MySQL or MariaDB and passes it to connectWithText, whose
 * result connect returns. The text is made anew on each call, so setPort and setOption take effect
 * at the next connect.
 */
#include "db/mysql_connection.h"

#include "port/format.h"

namespace octdb {

MySQLConnection::MySQLConnection(const Char* driver, const Char* server, const Char* database,
                                 const Char* user, const Char* password)
    : Connection(driver, server, database, user, password) {}

int MySQLConnection::connect() { return connectWithText(connectionText()); }

WString MySQLConnection::connectionText() const {
  const WString database(getDatabase());
  // With no database the key is left out, not sent empty. Port and option fill the %d marks, so
  // they stay last.
  if (database.empty()) {
    return port::formatToString(OCT_T("Driver={%s}; Uid=%s;Pwd=%s;Server=%s;Port=%d;Option=%d"),
                                driverValue(getDriver()), attributeValue(getUser()),
                                attributeValue(password()), attributeValue(getServer()), port_,
                                option_);
  }
  return port::formatToString(
      OCT_T("Driver={%s};Database=%s;Uid=%s;Pwd=%s;Server=%s;Port=%d;Option=%d"),
      driverValue(getDriver()), attributeValue(database), attributeValue(getUser()),
      attributeValue(password()), attributeValue(getServer()), port_, option_);
}

}  // namespace octdb
