/*
 * Builds, opens and drops a task's database connections from the texts stored in it. The
 * definition and the validated flag must be set before connectDatabase, which picks the kind,
 * replaces the connection objects and opens only the main one; the two init methods can run the
 * init string after that. The getters hand out pointers that the task still owns and that the next
 * successful pass through connectDatabase's checks deletes. The configured store maximum and keep
 * setting come from two process-wide function pointers.
 */
#include "db/config_db_task.h"

#include <atomic>

#include "db/data_source_connection.h"
#include "db/db2_connection.h"
#include "db/helper.h"
#include "db/mssql_connection.h"
#include "db/mysql_connection.h"
#include "db/oracle_connection.h"
#include "db/postgresql_connection.h"
#include "db/store_file.h"
#include "host/host_interface.h"

namespace octdb {

namespace {

std::atomic<ConfigDbTask::StoreMaximumSource> gStoreMaximumSource{nullptr};
std::atomic<ConfigDbTask::StoreKeepSource> gStoreKeepSource{nullptr};

bool contains(const KelCmnString& text, const Char* part) {
  return text.view().find(part) != WStringView::npos;
}

}  // namespace

void ConfigDbTask::setStoreMaximumSource(StoreMaximumSource source) {
  gStoreMaximumSource.store(source);
}

uint32_t ConfigDbTask::configuredStoreMaximum() {
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread installs a new source in between.
  StoreMaximumSource source = gStoreMaximumSource.load();
  return source == nullptr ? 0 : source();
}

void ConfigDbTask::setStoreKeepSource(StoreKeepSource source) { gStoreKeepSource.store(source); }

bool ConfigDbTask::configuredStoreKeep() {
  StoreKeepSource source = gStoreKeepSource.load();
  return source != nullptr && source();
}

ConfigDbTask::Kind ConfigDbTask::kindOf(const Char* type) {
  const KelCmnString text(type);
  // The order decides for texts that name two kinds.
  if (contains(text, OCT_T("MySQL"))) return Kind::kMySQL;
  if (contains(text, OCT_T("Oracle"))) return Kind::kOracle;
  // "MySQL Server" contains this text too; it selects kMySQL only because the MySQL test comes
  // first.
  if (contains(text, OCT_T("SQL Server"))) return Kind::kMsSQL;
  if (contains(text, OCT_T("DB2"))) return Kind::kDb2;
  if (contains(text, OCT_T("Postgre"))) return Kind::kPostgreSQL;
  if (contains(text, OCT_T("DSN"))) return Kind::kDataSource;
  return Kind::kNone;
}

ConfigDbTask::ConfigDbTask() : KelCmnObject(kObjectTypeOther) {}

ConfigDbTask::~ConfigDbTask() {
  dropConnections();
  if (storeFile_ != nullptr) {
    std::fclose(storeFile_);
    // Cleared so that releaseStoreFiles, which receives this task next, does not find a closed
    // handle in it.
    storeFile_ = nullptr;
  }
  // The position file and the claim on the store file's name.
  releaseStoreFiles(this);
}

void ConfigDbTask::dropConnections() {
  // Loops over the addresses of the members, so the null is written to the members themselves and
  // a second call finds nothing to delete.
  for (Connection** c : {&connection_, &storeConnection_}) {
    if (*c != nullptr) {
      (*c)->disconnect();
      delete *c;
      *c = nullptr;
    }
  }
}

// Goes by kind_, not by the type text, so kind_ must be set first. The caller owns the new object;
// kNone gives null.
Connection* ConfigDbTask::createConnection() const {
  const Char* driver = type_.c_str();
  const Char* server = server_.c_str();
  const Char* database = database_.c_str();
  const Char* user = user_.c_str();
  const Char* password = password_.c_str();
  switch (kind_) {
    case Kind::kMySQL: {
      auto* c = new MySQLConnection(driver, server, database, user, password);
      // Port 0 means none was given, so setPort is not called. Only the MySQL and DB2 cases pass a
      // port on; for the other kinds port_ has no effect here.
      if (port_ != 0) c->setPort(port_);
      return c;
    }
    case Kind::kOracle:
      return new OracleConnection(driver, server, database, user, password);
    case Kind::kMsSQL:
      return new MsSQLConnection(driver, server, database, user, password);
    case Kind::kDb2: {
      auto* c = new Db2Connection(driver, server, database, user, password);
      if (port_ != 0) c->setPort(port_);
      return c;
    }
    case Kind::kPostgreSQL:
      return new PostgreSQLConnection(driver, server, database, user, password);
    case Kind::kDataSource:
      return new DataSourceConnection(driver, server, database, user, password);
    case Kind::kNone:
      break;
  }
  return nullptr;
}

int ConfigDbTask::connectDatabase() {
  if (validated_.load() == 0) {
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConfigDbTask: %s"),
                OCT_T("Config DB task has not been validated !"));
    return 0;
  }
  const Kind kind = kindOf(type_.c_str());
  if (kind == Kind::kNone) {
    traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConfigDbTask: Invalid connection type requested: %s"),
                type_.c_str());
    return 0;
  }

  // Comes after both checks, so a refused call leaves the earlier connections and kind_ as they
  // were.
  dropConnections();
  // Has to precede createConnection, which would otherwise build the previous kind, or return null
  // on a first call.
  kind_ = kind;
  connection_ = createConnection();
  // With a maximum of 0 storeConnection_ stays null from the drop above. If the maximum rises
  // later, the second connection appears only when connectDatabase runs again.
  if (configuredStoreMaximum() > 0) storeConnection_ = createConnection();

  const bool dataSource = kind == Kind::kDataSource;
  // connection_ is not null here: kNone was turned away above, and every other kind creates an
  // object.
  if (connection_->connect() == 1) {
    traceFormat(nullptr, OCT_TRACE_INFO,
                dataSource ? OCT_T("ConfigDbTask: Connected to data source: %s")
                           : OCT_T("ConfigDbTask: Connected to database %s"),
                database_.c_str());
    return 1;
  }
  traceFormat(nullptr, OCT_TRACE_ERROR,
              dataSource ? OCT_T("ConfigDbTask: Could not connect to data source: %s")
                         : OCT_T("ConfigDbTask: Could not connect to database %s"),
              database_.c_str());
  traceFormat(nullptr, OCT_TRACE_ERROR, OCT_T("ConfigDbTask: Native ODBC error [%d] [%s]"),
              connection_->getNativeError(), connection_->getLastErrorText());
  // 1 says that the connection object exists, not that it is open: getConnection returns it after
  // a failed connect too.
  return 1;
}

void ConfigDbTask::runInitString(Connection* connection) {
  // Copied again at each run, so a text given to setInitString later takes effect at the next
  // init.
  connection->setInitString(initString_.c_str());
  // Only success is traced here, and both callers return 1 whatever the result.
  if (connection->executeInitString() == 1) {
    traceFormat(nullptr, OCT_TRACE_INFO, OCT_T("ConfigDbTask: Init string executed: %s !"),
                initString_.c_str());
  }
}

int ConfigDbTask::initConnection() {
  if (connection_ == nullptr) {
    traceFormat(nullptr, OCT_TRACE_ERROR,
                OCT_T("ConfigDbTask: Could not init invalid connection to: %s"), name_.c_str());
    // Cleared even for a disabled task, unlike in getConnection. connectDatabase then refuses
    // until setValidated sets the flag again.
    validated_.store(0);
    return 0;
  }
  runInitString(connection_);
  return 1;
}

int ConfigDbTask::initStoreConnection() {
  if (storeConnection_ == nullptr) {
    // Asks for the current maximum, not the one at connect time: if it was 0 then and is above 0
    // now, the missing connection counts as an error.
    if (configuredStoreMaximum() > 0) {
      trace(nullptr, OCT_TRACE_ERROR, OCT_T("ConfigDbTask: NULL connection pointer encountered"));
      validated_.store(0);
    }
    return 0;
  }
  runInitString(storeConnection_);
  return 1;
}

Connection* ConfigDbTask::getConnection() {
  if (connection_ != nullptr) return connection_;
  if (enabled_ == 1) {
    trace(nullptr, OCT_TRACE_ERROR, OCT_T("ConfigDbTask: Invalid connection requested !"));
    validated_.store(0);
  }
  return nullptr;
}

Connection* ConfigDbTask::getStoreConnection() {
  if (storeConnection_ != nullptr) return storeConnection_;
  if (configuredStoreMaximum() > 0) {
    trace(nullptr, OCT_TRACE_ERROR, OCT_T("ConfigDbTask: Invalid store command connection !"));
    // The flag covers the whole task, so a missing store connection also bars the next
    // connectDatabase for the main one.
    validated_.store(0);
  }
  return nullptr;
}

void ConfigDbTask::setName(const Char* text) {
  // Only null is ignored; an empty text is passed on to set like any other.
  if (text != nullptr) name_.set(text);
}
void ConfigDbTask::setDatabase(const Char* text) {
  if (text != nullptr) database_.set(text);
}
void ConfigDbTask::setType(const Char* text) {
  if (text != nullptr) type_.set(text);
}
void ConfigDbTask::setServer(const Char* text) {
  if (text != nullptr) server_.set(text);
}
void ConfigDbTask::setUser(const Char* text) {
  if (text != nullptr) user_.set(text);
}
void ConfigDbTask::setPassword(const Char* text) {
  // Returns early so that the Helper calls below do not receive null.
  if (text == nullptr) return;
  if (Helper::isEncodedPassword(text)) {
    // The field holds the plain text in both branches, so createConnection and getPassword use it
    // without decoding.
    password_.set(Helper::decodePassword(text));
  } else {
    password_.set(text);
  }
}
void ConfigDbTask::setInitString(const Char* text) {
  if (text != nullptr) initString_.set(text);
}
void ConfigDbTask::setStorePath(const Char* text) {
  if (text != nullptr) storePath_.set(text);
}

}  // namespace octdb
