#include "postgres_server.h"
#include "storage/pg/connection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>

namespace vela::pg {
namespace {

using test::PostgresServer;

class PgConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server().running()) << server().failure();
        url_ = server().createDatabase();
        ASSERT_FALSE(url_.empty());
        Result<Connection> opened = Connection::open(url_);
        ASSERT_TRUE(opened.ok()) << opened.message();
        connection_.emplace(std::move(opened).value());
        ASSERT_TRUE(run("CREATE TABLE t (n integer, s text)").ok());
    }
    static PostgresServer& server() { return PostgresServer::shared(); }
    Result<QueryResult> run(std::string_view sql, const std::vector<Parameter>& parameters = {}) {
        return connection_->execute(sql, parameters);
    }
    int64_t countRows() {
        Result<QueryResult> counted = run("SELECT count(*) FROM t");
        EXPECT_TRUE(counted.ok()) << counted.message();
        return counted ? counted.value().integer(0, 0).value() : -1;
    }

    std::string url_;
    std::optional<Connection> connection_;
};

TEST_F(PgConnectionTest, ParametersArriveAsDataWhateverTheyHold) {
    const std::string longText(200000, 'x');
    const struct {
        int32_t number;
        std::string text;
    } cases[] = {
        {std::numeric_limits<int32_t>::min(), "'; DROP TABLE t; --"},
        {std::numeric_limits<int32_t>::max(), "Zürich \xE2\x82\xAC $1 \\ \""},
        {0, ""},
        {-1, longText},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(run("INSERT INTO t VALUES ($1, $2)", {c.number, c.text}).ok());
        Result<QueryResult> read = run("SELECT n, s FROM t WHERE s = $1", {c.text});
        ASSERT_TRUE(read.ok()) << read.message();
        ASSERT_EQ(read.value().rows(), 1);
        EXPECT_EQ(read.value().integer(0, 0).value(), c.number);
        EXPECT_EQ(read.value().text(0, 1), c.text);
    }
    ASSERT_TRUE(run("INSERT INTO t VALUES ($1, $2)", {Parameter::null(), Parameter::null()}).ok());
    Result<QueryResult> nulls = run("SELECT n, s FROM t WHERE n IS NULL");
    ASSERT_TRUE(nulls.ok());
    EXPECT_TRUE(nulls.value().isNull(0, 1));
    EXPECT_EQ(nulls.value().integer(0, 0).value(), 0);
    EXPECT_EQ(countRows(), 5);
}

TEST_F(PgConnectionTest, FailuresCarryTheServersOwnMessage) {
    const struct {
        const char* sql;
        std::vector<Parameter> parameters;
        const char* message;
    } cases[] = {
        {"SELEC 1", {}, "syntax error at or near \"SELEC\""},
        {"SELECT * FROM missing", {}, "relation \"missing\" does not exist"},
        {"INSERT INTO t VALUES ($1, 'a')", {"2147483648"}, "out of range for type integer"},
        {"INSERT INTO t VALUES (1, $1)", {std::string("a\0b", 3)}, "NUL byte"},
        {"INSERT INTO t VALUES (1, $1)", {"\xFF\xFE"}, "invalid byte sequence for encoding"},
    };
    for (const auto& c : cases) {
        Result<QueryResult> result = run(c.sql, c.parameters);
        ASSERT_FALSE(result.ok()) << c.sql;
        EXPECT_NE(result.message().find(c.message), std::string::npos) << result.message();
        EXPECT_EQ(result.message().find('\n'), std::string::npos) << result.message();
    }
    EXPECT_EQ(countRows(), 0);
}

TEST_F(PgConnectionTest, TransactionKeepsAllOrNothing) {
    {
        Result<Transaction> dropped = Transaction::begin(*connection_);
        ASSERT_TRUE(dropped.ok());
        ASSERT_TRUE(run("INSERT INTO t VALUES (1, 'a')").ok());
    }  // goes without a commit
    EXPECT_EQ(countRows(), 0);
    {
        Result<Transaction> failed = Transaction::begin(*connection_);
        ASSERT_TRUE(failed.ok());
        ASSERT_TRUE(run("INSERT INTO t VALUES (1, 'a')").ok());
        ASSERT_FALSE(run("INSERT INTO t VALUES ('not a number', 'b')").ok());
        Status committed = failed.value().commit();
        EXPECT_FALSE(committed.ok());
    }
    EXPECT_EQ(countRows(), 0);
    Result<Transaction> kept = Transaction::begin(*connection_, Isolation::kSerializable);
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(run("INSERT INTO t VALUES (1, 'a')").ok());
    ASSERT_TRUE(kept.value().commit().ok());
    EXPECT_EQ(countRows(), 1);
}

// A function on the server chooses the text of its notices.
TEST_F(PgConnectionTest, ServerNoticesReachTheTerminalEscapedAndCut) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    std::FILE* captured = std::tmpfile();
    ASSERT_TRUE(saved >= 0 && captured != nullptr);
    ::dup2(::fileno(captured), STDERR_FILENO);
    const bool ran = run("DO $$ BEGIN RAISE NOTICE '%', E'\\x1b[2J\\r\\n' || "
                         "repeat('n', 1000000); END $$")
                         .ok();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ASSERT_TRUE(ran);
    std::string shown(2000, '\0');
    std::rewind(captured);
    shown.resize(std::fread(shown.data(), 1, shown.size(), captured));
    std::fclose(captured);
    // "NOTICE:  ", the escape and the space that stands for the line break take 14 bytes
    // of the 256 shown.
    EXPECT_EQ(shown, "PostgreSQL: NOTICE:  \\x1B[2J " + std::string(242, 'n') + "...\n");
}

TEST_F(PgConnectionTest, UnreachableOrLostServerIsReportedNotFatal) {
    const struct {
        std::string url;
        const char* message;
    } cases[] = {
        {"postgresql://vela@127.0.0.1:1/postgres", "Connection refused"},
        {server().url("absent"), "database \"absent\" does not exist"},
        {"postgresql://nobody-here@127.0.0.1:" + std::to_string(server().port()) + "/postgres",
         "role \"nobody-here\" does not exist"},
    };
    for (const auto& c : cases) {
        Result<Connection> opened = Connection::open(c.url);
        ASSERT_FALSE(opened.ok()) << c.url;
        EXPECT_NE(opened.message().find(c.message), std::string::npos) << opened.message();
    }
    // The server ends this connection's session while a transaction is open.
    Result<QueryResult> own = run("SELECT pg_backend_pid()");
    ASSERT_TRUE(own.ok());
    Result<Transaction> open = Transaction::begin(*connection_);
    ASSERT_TRUE(open.ok());
    ASSERT_TRUE(run("INSERT INTO t VALUES (1, 'lost')").ok());
    Result<Connection> other = Connection::open(url_);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(
        other.value().execute("SELECT pg_terminate_backend($1)", {own.value().text(0, 0)}).ok());
    Result<QueryResult> after = run("INSERT INTO t VALUES (2, 'lost')");
    ASSERT_FALSE(after.ok());
    EXPECT_NE(after.message().find("terminat"), std::string::npos) << after.message();
    EXPECT_FALSE(open.value().commit().ok());
    Result<QueryResult> rows = other.value().execute("SELECT count(*) FROM t");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows.value().text(0, 0), "0");
}

TEST(PgUrlTest, PasswordsAreNotShown) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://vela:secret@db.example/vela", "postgresql://vela:***@db.example/vela"},
        {"postgresql://vela@db/vela?password=secret&sslmode=require",
         "postgresql://vela:***@db/vela?sslmode=require"},
        {"postgresql://db/vela?user=a&password=x", "postgresql://a:***@db/vela"},
        {"postgresql://vela@db/vela", "postgresql://vela@db/vela"},
        // Forms libpq reads a password from: an encoded key, unencoded # ? : in it.
        {"postgresql://u@db/v?passwor%64=secret", "postgresql://u:***@db/v"},
        {"postgresql://u@db/v?%70assword=secret&connect_timeout=3",
         "postgresql://u:***@db/v?connect_timeout=3"},
        {"postgresql://u:se#cr?et@db/v", "postgresql://u:***@db/v"},
        {"postgresql://u:se:cret@db/v", "postgresql://u:***@db/v"},
        {"postgresql://u:se%40cret@h1,h2:5433/v",
         "postgresql://u:***@/v?host=h1%2Ch2&port=%2C5433"},
        {"postgresql://u:pw@[::1]:5432/v", "postgresql://u:***@[::1]:5432/v"},
        {"postgresql://u:pw@db/v?password=other", "postgresql://u:***@db/v"},
        {"postgresql:///v?host=/run/pg&password=s", "postgresql://:***@/v?host=%2Frun%2Fpg"},
        // An unencoded @ or / makes libpq misread the password as host, port or database:
        // nothing of such a text is shown.
        {"postgres://vela:p@ss@db:5432/vela?sslmode=require", "postgres://***"},
        {"postgresql://u:pa/ss@db/v", "postgresql://***"},
        {"postgresql://u:1234/ss@db/v", "postgresql://***"},
        {"postgresql://db/user@x", "postgresql://***"},
        {"postgresql://u:pw@db/v?nonsense=1", "postgresql://***"},
        {"host=db password='a b' user=u", "user=u password=*** host=db"},
        {"mysql://u:pw@db/v", "mysql://***"},
        {"settings.accdb", "settings.accdb"},
    };
    for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
    // libpq's own failure quotes the port it read, a piece of the password here.
    Result<Connection> misread = Connection::open("postgresql://u:pa/ss@db/v");
    ASSERT_FALSE(misread.ok());
    EXPECT_EQ(misread.message().find("\"pa\""), std::string::npos) << misread.message();
    EXPECT_NE(misread.message().find("\"***\""), std::string::npos) << misread.message();
    EXPECT_TRUE(IsPostgresUrl("postgresql://db/vela"));
    EXPECT_TRUE(IsPostgresUrl("postgres://db/vela"));
    EXPECT_FALSE(IsPostgresUrl("/home/vela/settings.accdb"));
    EXPECT_FALSE(IsPostgresUrl("host=db dbname=vela"));
}

}  // namespace
}  // namespace vela::pg
