/*
 * Opens an ODBC data source by name: connect() builds the text afresh on each call and hands it to
 * the base class's connectWithText. The server is not written into the text either.
 */
#include "db/data_source_connection.h"

#include "port/format.h"

namespace octdb {

DataSourceConnection::DataSourceConnection(const Char* driver, const Char* server,
                                           const Char* database, const Char* user,
                                           const Char* password)
    : Connection(driver, server, database, user, password) {}

int DataSourceConnection::connect() { return connectWithText(connectionText()); }

WString DataSourceConnection::connectionText() const {
  const WString user(getUser());
  // Either a user or a password is enough to choose the longer form, which then writes both Uid
  // and Pwd.
  if (user.empty() && password().empty()) {
    return port::formatToString(OCT_T("DSN=%s"), attributeValue(getDatabase()));
  }
  return port::formatToString(OCT_T("DSN=%s;Uid=%s;Pwd=%s;"), attributeValue(getDatabase()),
                              attributeValue(user), attributeValue(password()));
}

}  // namespace octdb
