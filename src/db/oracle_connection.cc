/*
 * Formats the stored settings as an Oracle ODBC connection string, which connect() passes to
 * connectWithText().
 */
#include "db/oracle_connection.h"

#include "port/format.h"

namespace octdb {

OracleConnection::OracleConnection(const Char* driver, const Char* server, const Char* database,
                                   const Char* user, const Char* password)
    : Connection(driver, server, database, user, password) {}

int OracleConnection::connect() { return connectWithText(connectionText()); }

WString OracleConnection::connectionText() const {
  // Values fill the placeholders by position, so the server comes last, for DBQ; swapping two
  // would still compile.
  return port::formatToString(OCT_T("Driver={%s};Uid=%s;Pwd=%s;DBQ=%s"), driverValue(getDriver()),
                              attributeValue(getUser()), attributeValue(password()),
                              attributeValue(getServer()));
}

}  // namespace octdb
