/*
 * Builds a DB2 connection text and passes it to the base class's connectWithText. The port is read
 * as the text is built, so setPort must come before connect() to take effect.
 */
#include "db/db2_connection.h"

#include "port/format.h"

namespace octdb {

Db2Connection::Db2Connection(const Char* driver, const Char* server, const Char* database,
                             const Char* user, const Char* password)
    : Connection(driver, server, database, user, password) {}

int Db2Connection::connect() { return connectWithText(connectionText()); }

WString Db2Connection::connectionText() const {
  return port::formatToString(
      OCT_T("Driver={%s};Database=%s;Hostname=%s;Port=%d;Protocol=tcpip;Uid=%s;Pwd=%s;"),
      driverValue(getDriver()), attributeValue(getDatabase()), attributeValue(getServer()),
      port_, attributeValue(getUser()), attributeValue(password()));
}

}  // namespace octdb
