// The connection text of every database kind and form, byte for byte, and
// the refusal of texts that do not fit the 511-character buffer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "db/connection.h"
#include "db/data_source_connection.h"
#include "db/db2_connection.h"
#include "db/mssql_connection.h"
#include "db/mysql_connection.h"
#include "db/oracle_connection.h"
#include "db/postgresql_connection.h"
#include "port/text.h"

namespace octdb {
namespace {

// Builds connections of the different database kinds from plain field sets and compares the text
// each would pass to the driver manager with an expected literal; no link is opened for that. The
// later tests send texts through connect or connectWithString, where every attempt must give 0, so
// no database server is needed. They tell a refusal made before the driver manager from one made
// by it through the error text and the handles left behind. The tests share no connection, so they
// can run in any order.
struct Fields {
  const Char* driver;
  const Char* server;
  const Char* database;
  const Char* user;
  const Char* password;
  int32_t port;  // 0: the kind's default
};

using Factory = std::function<std::unique_ptr<Connection>(const Fields&)>;

// Serves the kinds whose port is not set by the table: f.port is dropped here. That is why the SQL
// Server row with 1433, the Oracle row with 1521 and the PostgreSQL row with 5433 expect texts
// without a port.
template <typename Kind>
std::unique_ptr<Connection> make(const Fields& f) {
  return std::make_unique<Kind>(f.driver, f.server, f.database, f.user, f.password);
}

// The port goes in through the setter because the constructor call takes none. With f.port at 0
// the setter is skipped, so the default-port row checks the value the constructor left (50000) and
// not one supplied by the test.
std::unique_ptr<Connection> makeDb2(const Fields& f) {
  auto c = std::make_unique<Db2Connection>(f.driver, f.server, f.database, f.user, f.password);
  if (f.port != 0) c->setPort(f.port);
  // The pointer converts to one of the base type on return; deleting through it later is sound
  // because Connection has a virtual destructor.
  return c;
}

std::unique_ptr<Connection> makeMySQL(const Fields& f) {
  auto c = std::make_unique<MySQLConnection>(f.driver, f.server, f.database, f.user, f.password);
  // As for DB2, 0 leaves the constructor's own port in place: 0 yields Port=3306 in the text, 3307
  // yields Port=3307.
  if (f.port != 0) c->setPort(f.port);
  return c;
}

// One row of the table: the factory selects the kind, and expected is the complete text, so a
// changed order, blank or trailing semicolon fails the row. The pointers refer to string literals
// and stay valid for the whole run.
struct TextCase {
  const char* what;
  Factory factory;
  Fields fields;
  const Char* expected;
};

// The brace rows trace the quoting rule. "{x}y" holds braces but is not wholly braced, so it is
// wrapped and its '}' doubled: "{{x}}y}". "{pa;ss}" is already complete and passes unchanged.
// "{a};Uid=x}" begins and ends with braces, but its inner single '}' would close the value early
// and let Uid=x through as an attribute, so it becomes "{{a}};Uid=x}}}".
TEST(ConnectionText, EveryKindAndForm) {
  // The inner initialisers are positional, in the order driver, server, database, user, password,
  // port. A data source name therefore stands in the database place, and Oracle's "ORCL" in the
  // server place.
  const TextCase cases[] = {
      {"DSN, no user or password", make<DataSourceConnection>,
       {OCT_T("ignored driver"), OCT_T("ignored"), OCT_T("octdb_sqlite"), OCT_T(""), OCT_T(""), 0},
       OCT_T("DSN=octdb_sqlite")},
      {"DSN, null user and password", make<DataSourceConnection>,
       {nullptr, nullptr, OCT_T("plant"), nullptr, nullptr, 0},
       OCT_T("DSN=plant")},
      {"DSN with user and password", make<DataSourceConnection>,
       {nullptr, nullptr, OCT_T("plant"), OCT_T("writer"), OCT_T("pw1"), 0},
       OCT_T("DSN=plant;Uid=writer;Pwd=pw1;")},
      {"DSN with only a password", make<DataSourceConnection>,
       {nullptr, nullptr, OCT_T("plant"), OCT_T(""), OCT_T("pw1"), 0},
       OCT_T("DSN=plant;Uid=;Pwd=pw1;")},
      {"DSN with only a user", make<DataSourceConnection>,
       {nullptr, nullptr, OCT_T("plant"), OCT_T("writer"), OCT_T(""), 0},
       OCT_T("DSN=plant;Uid=writer;Pwd=;")},
      {"MS Access through its data source", make<DataSourceConnection>,
       {OCT_T("Microsoft Access Driver (*.mdb)"), nullptr, OCT_T("MS Access Database"), OCT_T("Admin"), OCT_T(""), 0},
       OCT_T("DSN=MS Access Database;Uid=Admin;Pwd=;")},
      {"DB2, default port", makeDb2,
       {OCT_T("IBM DB2 ODBC DRIVER"), OCT_T("db2host"), OCT_T("SAMPLE"), OCT_T("db2inst1"), OCT_T("pw2"), 0},
       OCT_T("Driver={IBM DB2 ODBC DRIVER};Database=SAMPLE;Hostname=db2host;Port=50000;")
       OCT_T("Protocol=tcpip;Uid=db2inst1;Pwd=pw2;")},
      {"DB2, configured port", makeDb2,
       {OCT_T("IBM DB2 ODBC DRIVER"), OCT_T("db2host"), OCT_T("SAMPLE"), OCT_T("db2inst1"), OCT_T("pw2"), 50001},
       OCT_T("Driver={IBM DB2 ODBC DRIVER};Database=SAMPLE;Hostname=db2host;Port=50001;")
       OCT_T("Protocol=tcpip;Uid=db2inst1;Pwd=pw2;")},
      {"SQL Server", make<MsSQLConnection>,
       {OCT_T("SQL Server Native Client 11.0"), OCT_T("sqlhost\\INST1"), OCT_T("process"), OCT_T("sa"), OCT_T("pw3"), 1433},
       OCT_T("Driver={SQL Server Native Client 11.0};Server=sqlhost\\INST1;")
       OCT_T("Trusted_Connection=no;Database=process;Uid=sa;Pwd=pw3;")},
      {"SQL Server, all fields null", make<MsSQLConnection>,
       {nullptr, nullptr, nullptr, nullptr, nullptr, 0},
       OCT_T("Driver={};Server=;Trusted_Connection=no;Database=;Uid=;Pwd=;")},
      {"MySQL with database, default port", makeMySQL,
       {OCT_T("MySQL ODBC 8.0 Unicode Driver"), OCT_T("localhost"), OCT_T("process"), OCT_T("writer"), OCT_T("pw4"), 0},
       OCT_T("Driver={MySQL ODBC 8.0 Unicode Driver};Database=process;Uid=writer;Pwd=pw4;")
       OCT_T("Server=localhost;Port=3306;Option=3")},
      {"MySQL without database: the blank after the driver", makeMySQL,
       {OCT_T("MySQL ODBC 8.0 Unicode Driver"), OCT_T("localhost"), OCT_T(""), OCT_T("writer"), OCT_T("pw4"), 0},
       OCT_T("Driver={MySQL ODBC 8.0 Unicode Driver}; Uid=writer;Pwd=pw4;")
       OCT_T("Server=localhost;Port=3306;Option=3")},
      {"MySQL with configured port", makeMySQL,
       {OCT_T("MySQL ODBC 8.0 Unicode Driver"), OCT_T("10.0.0.5"), OCT_T("process"), OCT_T("writer"), OCT_T("pw4"), 3307},
       OCT_T("Driver={MySQL ODBC 8.0 Unicode Driver};Database=process;Uid=writer;Pwd=pw4;")
       OCT_T("Server=10.0.0.5;Port=3307;Option=3")},
      {"Oracle: database ignored, server is DBQ", make<OracleConnection>,
       {OCT_T("Oracle in OraClient11g_home1"), OCT_T("ORCL"), OCT_T("ignored"), OCT_T("scott"), OCT_T("tiger"), 1521},
       OCT_T("Driver={Oracle in OraClient11g_home1};Uid=scott;Pwd=tiger;DBQ=ORCL")},
      {"PostgreSQL: no port", make<PostgreSQLConnection>,
       {OCT_T("PostgreSQL Unicode"), OCT_T("/run/pg"), OCT_T("process"), OCT_T("writer"), OCT_T("pw5"), 5433},
       OCT_T("Driver={PostgreSQL Unicode};Database=process;Server=/run/pg;Uid=writer;Pwd=pw5;")},
      // Values that would end their attribute are braced, '}' doubled.
      {"password with a semicolon", make<PostgreSQLConnection>,
       {OCT_T("PostgreSQL Unicode"), OCT_T("db"), OCT_T("process"), OCT_T("writer"), OCT_T("a;Database=other"), 0},
       OCT_T("Driver={PostgreSQL Unicode};Database=process;Server=db;Uid=writer;")
       OCT_T("Pwd={a;Database=other};")},
      {"password with braces", makeMySQL,
       {OCT_T("MySQL"), OCT_T("db"), OCT_T("process"), OCT_T("writer"), OCT_T("{x}y"), 0},
       OCT_T("Driver={MySQL};Database=process;Uid=writer;Pwd={{x}}y};Server=db;Port=3306;Option=3")},
      // A value written in braces already is taken as written; only the
      // complete braced form counts.
      {"password braced by the configuration", make<PostgreSQLConnection>,
       {OCT_T("PostgreSQL Unicode"), OCT_T("db"), OCT_T("process"), OCT_T("writer"), OCT_T("{pa;ss}"), 0},
       OCT_T("Driver={PostgreSQL Unicode};Database=process;Server=db;Uid=writer;Pwd={pa;ss};")},
      {"braced with a doubled closing brace", make<PostgreSQLConnection>,
       {OCT_T("PostgreSQL Unicode"), OCT_T("db"), OCT_T("process"), OCT_T("writer"), OCT_T("{a}}b;c}"), 0},
       OCT_T("Driver={PostgreSQL Unicode};Database=process;Server=db;Uid=writer;Pwd={a}}b;c};")},
      {"braces around a single closing brace: braced again", make<PostgreSQLConnection>,
       {OCT_T("PostgreSQL Unicode"), OCT_T("db"), OCT_T("process"), OCT_T("writer"), OCT_T("{a};Uid=x}"), 0},
       OCT_T("Driver={PostgreSQL Unicode};Database=process;Server=db;Uid=writer;Pwd={{a}};Uid=x}}};")},
      {"an opening brace alone: braced", make<PostgreSQLConnection>,
       {OCT_T("PostgreSQL Unicode"), OCT_T("db"), OCT_T("process"), OCT_T("writer"), OCT_T("{"), 0},
       OCT_T("Driver={PostgreSQL Unicode};Database=process;Server=db;Uid=writer;Pwd={{};")},
      {"driver name with a closing brace", make<OracleConnection>,
       {OCT_T("odd}name"), OCT_T("ORCL"), nullptr, OCT_T("scott"), OCT_T("tiger"), 0},
       OCT_T("Driver={odd}}name};Uid=scott;Pwd=tiger;DBQ=ORCL")},
      {"data source name with a semicolon", make<DataSourceConnection>,
       {nullptr, nullptr, OCT_T("a;b"), OCT_T(""), OCT_T(""), 0},
       OCT_T("DSN={a;b}")},
  };
  for (const TextCase& c : cases) {
    std::unique_ptr<Connection> connection = c.factory(c.fields);
    // Both sides are converted to UTF-8 so that a mismatch prints as readable text. EXPECT lets
    // the remaining rows run after a failure, and the label tells which row it was.
    EXPECT_EQ(port::toUtf8(connection->connectionText()), port::toUtf8(c.expected)) << c.what;
  }
}

// Reads the defaults through the getters as well, so a wrong default is told apart from an error
// in assembling the text.
TEST(ConnectionText, DefaultsOfThePortedKinds) {
  Db2Connection db2(OCT_T("d"), OCT_T("s"), OCT_T("db"), OCT_T("u"), OCT_T("p"));
  EXPECT_EQ(db2.getPort(), 50000);
  MySQLConnection mysql(OCT_T("d"), OCT_T("s"), OCT_T("db"), OCT_T("u"), OCT_T("p"));
  EXPECT_EQ(mysql.getPort(), 3306);
  EXPECT_EQ(mysql.getOption(), 3);
  // Set after construction, the option must show up in the text built afterwards: Option=16387
  // where the default gives Option=3.
  mysql.setOption(16387);
  EXPECT_EQ(port::toUtf8(mysql.connectionText()),
            "Driver={d};Database=db;Uid=u;Pwd=p;Server=s;Port=3306;Option=16387");
}

TEST(ConnectionText, ConstructionCopiesAndDoesNoOdbcWork) {
  WString server = OCT_T("host"), database = OCT_T("db");
  PostgreSQLConnection c(OCT_T("PostgreSQL Unicode"), server.c_str(), database.c_str(), OCT_T("u"), OCT_T("p"));
  // Overwriting the sources exposes a connection that kept the pointers it was given: getServer
  // would then no longer return "host".
  server.assign(OCT_T("changed"));
  database.assign(OCT_T("changed"));
  EXPECT_EQ(WString(c.getServer()), OCT_T("host"));
  EXPECT_EQ(WString(c.getDatabase()), OCT_T("db"));
  // This is the initial value of the field. SQL_ERROR is also -1, so the null handles checked next
  // are needed to show that nothing was allocated.
  EXPECT_EQ(c.getLastReturnCode(), -1);
  EXPECT_EQ(c.getEnvironmentHandle(), nullptr);
  EXPECT_EQ(c.getConnectionHandle(), nullptr);
  EXPECT_EQ(WString(c.getInitString()), OCT_T(""));
  EXPECT_EQ(c.isAlive(), 0);
}

TEST(ConnectionText, BaseHasNothingToOpen) {
  // The four-argument constructor takes no driver name; its first argument is the server.
  Connection base(OCT_T("s"), OCT_T("db"), OCT_T("u"), OCT_T("p"));
  EXPECT_EQ(base.connectionText(), WString());
  EXPECT_EQ(base.connect(), 0);
  EXPECT_EQ(base.getLastReturnCode(), -1);
  EXPECT_EQ(base.getConnectionHandle(), nullptr);
}

TEST(ConnectionText, InitStringSetterCopiesAndNullEmpties) {
  MsSQLConnection c(OCT_T("d"), OCT_T("s"), OCT_T("db"), OCT_T("u"), OCT_T("p"));
  c.setInitString(OCT_T("SET LANGUAGE us_english"));
  EXPECT_EQ(WString(c.getInitString()), OCT_T("SET LANGUAGE us_english"));
  // Null follows a non-empty value on purpose: it has to clear the old text, not leave it
  // standing.
  c.setInitString(nullptr);
  EXPECT_EQ(WString(c.getInitString()), OCT_T(""));
  // An empty init string runs nothing and gives 0.
  EXPECT_EQ(c.executeInitString(), 0);
  // The flag starts at 0, so this shows only that an empty run does not raise it. Clearing an
  // earlier 1 is checked in connection_test.cc, which needs an open link.
  EXPECT_EQ(c.isInitStringExecuted(), 0);
}

// A data source name of a given length, so that "DSN=" + name is exactly
// `total` characters.
WString dataSourceOfTextLength(size_t total) { return WString(total - 4, OCT_T('n')); }

// The driver manager narrows driver names to their low bytes and aborts the
// process on an empty one: such texts are refused before it sees them.
TEST(ConnectionTextLimit, TextsTheDriverManagerCannotTakeAreRefused) {
#ifdef _WIN32
  // The skip returns from the test body, so on Windows the cases below are compiled but not run.
  GTEST_SKIP() << "the Windows driver manager takes every UTF-16 text";
#endif
  // U+2000 and U+3000 both have the low byte 0, so a name narrowed to low bytes ends at its first
  // character and counts as empty. The last two rows are empty outright, and their spellings
  // DRIVER and driver require the keyword to be found whatever its case.
  const Char* cases[] = {
      OCT_T("Driver={\u2000PostgreSQL Unicode};Server=x;"),
      OCT_T("Driver={\u3000};Server=x;"),
      OCT_T("DRIVER={};Server=x;"),
      OCT_T("driver={};"),
  };
  for (const Char* text : cases) {
    // A new connection for each text keeps the error of one row from satisfying the check of the
    // next.
    Connection c(OCT_T("s"), OCT_T("db"), OCT_T("u"), OCT_T("p"));
    EXPECT_EQ(c.connectWithString(text), 0) << port::toUtf8(text);
    EXPECT_NE(port::toUtf8(c.getLastErrorText()), "");
    EXPECT_EQ(c.getEnvironmentHandle(), nullptr);
  }
}

TEST(ConnectionTextLimit, LongestTextReachesTheDriverManager) {
  // 511 characters: an unknown data source with a long attribute.
  WString text = OCT_T("DSN=octdb_missing_source;Description=");
  // The prefix has 37 characters, so 474 are appended to reach 511, the greatest length that is
  // still accepted.
  text.append(511 - text.size(), OCT_T('d'));
  Connection c(OCT_T("s"), OCT_T("db"), OCT_T("u"), OCT_T("p"));
  EXPECT_EQ(c.connectWithString(text.c_str()), 0);
  // The driver manager refused the unknown data source itself: its own
  // diagnostic, not the length refusal.
  const std::string error = port::toUtf8(c.getLastErrorText());
  EXPECT_NE(error, "");
  EXPECT_EQ(error.find("too long"), std::string::npos) << error;
  // Here the driver manager was really called, so null handles mean that the failed open freed
  // what it had allocated.
  EXPECT_EQ(c.getConnectionHandle(), nullptr);
  EXPECT_EQ(c.getEnvironmentHandle(), nullptr);
}

// Goes through the connect of two kinds, so the limit must hold on that path too. Comparing the
// whole message also shows that neither the password nor any other part of the text is repeated in
// it.
TEST(ConnectionTextLimit, OverLongTextIsRefusedWithoutOdbc) {
  const WString password = OCT_T("Very-Secret-Pw");
  struct Case {
    const char* what;
    std::unique_ptr<Connection> connection;
    // The exact length the text must have, or 0 when the row only needs to be over the limit.
    size_t length;
  };
  // "DSN=" plus 508 characters gives 512, the first length that is refused.
  WString name512 = dataSourceOfTextLength(512);
  // At 600 characters the server alone exceeds 511, whatever the other attributes add.
  WString longServer(600, OCT_T('s'));
  Case cases[2] = {
      {"DSN text of 512", std::make_unique<DataSourceConnection>(nullptr, nullptr, name512.c_str(),
                                                                 OCT_T(""), OCT_T("")),
       512},
      {"PostgreSQL with a long server",
       std::make_unique<PostgreSQLConnection>(OCT_T("PostgreSQL Unicode"), longServer.c_str(), OCT_T("db"),
                                              OCT_T("user"), password.c_str()),
       0},
  };
  for (Case& c : cases) {
    // Taken from the text itself, because the message must report this same number, also for the
    // row that fixes no length.
    size_t length = c.connection->connectionText().size();
    if (c.length != 0) {
      EXPECT_EQ(length, c.length) << c.what;
    }
    EXPECT_EQ(c.connection->connect(), 0) << c.what;
    EXPECT_EQ(c.connection->getLastReturnCode(), -1) << c.what;
    EXPECT_EQ(c.connection->getNativeError(), 0) << c.what;
    EXPECT_EQ(port::toUtf8(c.connection->getLastErrorText()),
              "Connection text too long: " + std::to_string(length) +
                  " characters, at most 511 allowed")
        << c.what;
    EXPECT_EQ(c.connection->getEnvironmentHandle(), nullptr) << c.what;
    EXPECT_EQ(c.connection->getConnectionHandle(), nullptr) << c.what;
  }
}

TEST(ConnectionTextLimit, ConnectWithStringChecksTheSameLimit) {
  Connection base(OCT_T("s"), OCT_T("db"), OCT_T("u"), OCT_T("p"));
  // 4 + 508 characters, again one over the limit, this time handed straight to the shared open
  // routine.
  WString text = OCT_T("DSN=") + WString(508, OCT_T('x'));
  EXPECT_EQ(base.connectWithString(text.c_str()), 0);
  EXPECT_EQ(port::toUtf8(base.getLastErrorText()),
            "Connection text too long: 512 characters, at most 511 allowed");
  // A null text is opened as the empty text: the driver manager answers.
  EXPECT_EQ(base.connectWithString(nullptr), 0);
  // The same connection was refused for length just before, so the missing "too long" also shows
  // that the second attempt replaced the old error text.
  const std::string error = port::toUtf8(base.getLastErrorText());
  EXPECT_NE(error, "");
  EXPECT_EQ(error.find("too long"), std::string::npos) << error;
  EXPECT_EQ(base.getConnectionHandle(), nullptr);
}

// The text is changed in place. In "pw!pw! twice" the two adjacent occurrences are replaced one by
// one, three stars each, which gives six; a search that stopped after the first would leave the
// second readable.
TEST(ConnectionPassword, MaskedInTexts) {
  MySQLConnection c(OCT_T("d"), OCT_T("s"), OCT_T("db"), OCT_T("u"), OCT_T("pw!"));
  struct Case {
    const Char* in;
    const Char* out;
  } cases[] = {
      {OCT_T("no secret here"), OCT_T("no secret here")},
      {OCT_T("Pwd=pw!;"), OCT_T("Pwd=***;")},
      {OCT_T("pw!pw! twice"), OCT_T("****** twice")},
      {OCT_T(""), OCT_T("")},
  };
  for (const Case& k : cases) {
    WString text = k.in;
    c.maskPassword(&text);
    EXPECT_EQ(text, WString(k.out));
  }
  // An empty password matches at every position of a text, so a plain search and replace would
  // fill it with stars or never end; the text has to come back unchanged.
  MySQLConnection noPassword(OCT_T("d"), OCT_T("s"), OCT_T("db"), OCT_T("u"), OCT_T(""));
  WString text = OCT_T("unchanged");
  noPassword.maskPassword(&text);
  EXPECT_EQ(text, OCT_T("unchanged"));
}

}  // namespace
}  // namespace octdb
