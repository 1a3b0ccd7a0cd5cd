// velactl with a shared PostgreSQL database, run as processes against a server that
// this test program starts itself.
#include "postgres_server.h"
#include "storage/pg/storage_choice.h"
#include "store_test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vela {
namespace {

namespace fs = std::filesystem;
using test::PostgresServer;
using test::RunResult;

class VelactlDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PostgresServer::shared().running()) << PostgresServer::shared().failure();
        url = PostgresServer::shared().createDatabase();
        ASSERT_FALSE(url.empty());
    }
    // velactl with `environment` (NAME=VALUE words) added to its own.
    RunResult velactl(std::vector<std::string> args, std::vector<std::string> environment = {}) {
        args.insert(args.begin(), test::toolPath("VELACTL"));
        environment.insert(environment.begin(), "/usr/bin/env");
        args.insert(args.begin(), environment.begin(), environment.end());
        return test::runProgram(args, std::chrono::seconds(60), dir.path());
    }
    std::string url;
    test::TempDir dir;
};

TEST_F(VelactlDatabase, SettingsAndTrackersLiveInTheSharedDatabase) {
    const std::vector<std::string> viaEnvironment = {"VELA_DATABASE=" + url};
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int exitCode;
        std::string out;
    } steps[] = {
        {{"db", "init", "--database", url}, {}, 0, "the tables of " + url + " are ready\n"},
        {{"db", "check"}, viaEnvironment, 0, "ok\n"},
        {{"db", "backup", "copy.accdb"}, viaEnvironment, 1, ""},
        {{"settings", "set", "--database", url, "--external-ip", "10.1.2.3", "--local-port",
          "5000"},
         {},
         0,
         "external-ip: 10.1.2.3\nexternal-port: 16384\nlocal-port: 5000\ntimeout: 20\n"
         "modem-port: COM3\nallow-from: everyone\ndelivery-reports: off\n"},
        {{"trackers", "add", "--description", "356000000000001", "--phone", "37060000001"},
         viaEnvironment,
         0,
         "added 356000000000001\n"},
        {{"trackers", "add", "--database", url, "--description", "356000000000002", "--phone",
          "37060000002", "--push-port", "1F90"},
         {"VELA_DATABASE=postgresql://vela@127.0.0.1:1/elsewhere"},
         0,
         "added 356000000000002\n"},
        {{"trackers", "remove", "--description", "356000000000001"},
         viaEnvironment,
         0,
         "removed 356000000000001\n"},
        {{"trackers", "list"},
         viaEnvironment,
         0,
         "Description\tPhone\tPush port\tAPN\tAuth\tDevice type\n"
         "356000000000002\t+37060000002\t1F90\tinternet\tNone\tFM2XXX\n"},
        {{"settings", "show", "--json"},
         viaEnvironment,
         0,
         "[\n{\"allow_from\":[],\"delivery_reports\":false,\"external_ip\":\"10.1.2.3\",\"external_port\":16384,\"local_port\":5000,"
         "\"modem_port\":\"COM3\",\"timeout_seconds\":20}\n]\n"},
    };
    for (const auto& step : steps) {
        RunResult run = velactl(step.args, step.environment);
        EXPECT_EQ(run.exitCode, step.exitCode) << step.args[0] << " " << step.args[1] << run.err;
        EXPECT_EQ(run.out, step.out) << step.args[0] << " " << step.args[1];
    }
    EXPECT_FALSE(fs::exists(dir / "settings.accdb"));
}

TEST_F(VelactlDatabase, UnusableDatabaseIsToldNotFatal) {
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* err;
    } cases[] = {
        {{"trackers", "list", "--database", "postgresql://vela@127.0.0.1:1/vela"},
         1,
         "warning: Cannot load the tracker list from postgresql://vela@127.0.0.1:1/vela: "
         "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"},
        {{"settings", "show", "--database", "settings.accdb"}, 2, "is not a PostgreSQL URL"},
        {{"db", "migrate", "--dir", "."}, 2, "migrate needs --to or --from"},
        {{"db", "migrate", "--to", "a.accdb"}, 2, "--to takes a postgresql:// URL"},
        {{"db", "migrate", "--from", "postgresql://vela:secret@127.0.0.1:1/vela"},
         2,
         "--from must not hold a password"},
        {{"db", "migrate", "--to", "postgresql://vela@127.0.0.1:1/vela?passwor%64=secret"},
         2,
         "--to must not hold a password"},
        // A name that only looks like the redaction's mark is no password.
        {{"trackers", "list", "--database", "postgresql://vela@127.0.0.1:1/***"},
         1,
         "port 1 failed: Connection refused"},
    };
    for (const auto& c : cases) {
        RunResult run = velactl(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
    }
}

TEST_F(VelactlDatabase, MigrateCopiesBothWaysAndLeavesAFullTargetAlone) {
    StoredContent original{
        ProgramSettings{0xC0A80001u, 2000, 3000, 40, "/dev/ttyUSB1"},
        StationOptions{parseAddressAllowList("10.64.0.0/10, 192.0.2.7").value(), true},
        test::sampleList(250),
        {test::sampleRun(1, "A", Verdict::NoCall), test::sampleRun(2, "B", Verdict::Configured)},
        {},
        {},
        {}};
    // Run 2 belongs to campaign 2, which keeps its ID.
    CampaignRecord campaign;
    campaign.id = 2;
    campaign.createdAt = "2026-12-02T09:00:00Z";
    campaign.configFile = "/srv/fleet.xml";
    original.campaigns = {campaign};
    CampaignTrackerRecord row;
    row.campaignId = 2;
    row.tracker = "B";
    row.state = "configured";
    original.campaignTrackers = {row};
    TrackerEntry latin1 = test::sampleTracker(900, "L");
    latin1.apn = "caf\xE9";  // written by an older tool, not UTF-8
    original.trackers.add(latin1);
    ASSERT_TRUE(SqliteStorage(dir.path()).replaceContent(original, false).ok());
    const std::string file = (dir / "settings.accdb").string();

    RunResult to = velactl({"db", "migrate", "--to", url});
    ASSERT_EQ(to.exitCode, 0) << to.err;
    EXPECT_EQ(to.out, "copied the settings, 251 trackers, 2 history rows and 1 campaigns from " +
                          file + " to " + url + "\n");
    EXPECT_NE(to.err.find("warning: a text of tracker '35600L900' is not UTF-8"), std::string::npos)
        << to.err;
    Result<StoredContent> copied = OpenStorage({}, url)->loadContent();
    ASSERT_TRUE(copied.ok()) << copied.message();
    StoredContent expected = original;
    latin1.apn = "caf\xC3\xA9";
    expected.trackers.replaceAt(250, latin1);
    EXPECT_EQ(copied.value().settings, expected.settings);
    EXPECT_EQ(copied.value().options, expected.options);
    EXPECT_EQ(copied.value().trackers.entries(), expected.trackers.entries());
    const auto sameRuns = [](std::vector<HistoryRecord> read, std::vector<HistoryRecord> runs) {
        ASSERT_EQ(read.size(), runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            runs[i].id = read[i].id;
            EXPECT_EQ(read[i], runs[i]);
        }
    };
    sameRuns(copied.value().history, original.history);
    ASSERT_EQ(copied.value().campaigns.size(), 1u);
    EXPECT_EQ(copied.value().campaigns[0].id, 2);
    EXPECT_EQ(copied.value().campaigns[0].configured, 1);
    RunResult history = velactl({"history", "--database", url, "--tracker", "B", "--csv"});
    ASSERT_EQ(history.exitCode, 0) << history.err;
    EXPECT_NE(history.out.find(",B,370600002,"), std::string::npos) << history.out;
    EXPECT_EQ(history.out.find(",A,"), std::string::npos) << history.out;

    // A second copy would mix two installations: refused, nothing changed.
    ASSERT_TRUE(SqliteStorage(dir.path()).saveTrackers(test::sampleList(2, "N")).ok());
    RunResult again = velactl({"db", "migrate", "--to", url});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already holds 1 settings rows, 251 trackers, 2 history rows and 1 "
                             "campaigns"),
              std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    RunResult forced = velactl({"db", "migrate", "--to", url, "--force"});
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(OpenStorage({}, url)->loadContent().value().trackers.count(), 2);

    // And back into a new installation.
    test::TempDir other;
    RunResult from = velactl({"db", "migrate", "--from", url, "--dir", other.path().string()});
    ASSERT_EQ(from.exitCode, 0) << from.err;
    Result<StoredContent> back = SqliteStorage(other.path()).loadContent();
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back.value().settings, expected.settings);
    EXPECT_EQ(back.value().trackers.entries(), test::sampleList(2, "N").entries());
    sameRuns(back.value().history, original.history);
    ASSERT_EQ(back.value().campaigns.size(), 1u);
    EXPECT_EQ(back.value().campaigns[0].id, 2);
    EXPECT_EQ(back.value().campaignTrackers.at(0).tracker, "B");
}

// A listening socket on a port of 127.0.0.1 that the system chose, held while it lives:
// a run told to listen there is refused, and its message names the port it read.
struct HeldPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    HeldPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~HeldPort() { ::close(fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
};

// Every subcommand that reads the installation, once with VELA_DIR and once with
// VELA_DATABASE, started in a directory that holds no database: each finds the tracker
// and the settings where the environment says, and none falls back to the start
// directory.
TEST_F(VelactlDatabase, EverySubcommandTakesTheDataWhereTheEnvironmentSays) {
    const std::string tracker = "356000000000009";
    HeldPort held;
    ASSERT_NE(held.port, 0);
    const std::string port = std::to_string(held.port);
    test::TempDir data;
    const fs::path xml = dir / "device.xml";
    test::writeFile(xml, "<sys>\n<powermode>false</powermode>\n</sys>\n");
    // The listening runs are refused at the held port, which they can only have read from
    // the chosen settings. A test server that is not there: the check fails the same way with
    // either choice.
    for (const fs::path& where : {data.path(), dir.path()})
        test::writeFile(where / "test-server.ini", "127.0.0.1\n1\n");
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string shown;  // in the output or the errors
    } rows[] = {
        {{"settings", "set", "--external-ip", "10.9.8.7", "--local-port", port, "--modem-port",
          "/nonexistent/vela-modem"},
         0,
         "modem-port: /nonexistent/vela-modem"},
        {{"trackers", "add", "--description", tracker, "--phone", "37060000009"}, 0, "added"},
        {{"settings", "show"}, 0, "external-ip: 10.9.8.7"},
        {{"trackers", "list"}, 0, tracker},
        {{"trackers", "export"}, 0, tracker},
        {{"pdu", "--tracker", tracker}, 0, "31302e392e382e37"},  // 10.9.8.7 in the SMS
        {{"sms", "--tracker", tracker}, 1, "/nonexistent/vela-modem: no such device"},
        {{"modem", "check"}, 1, "/nonexistent/vela-modem: no such device"},
        {{"go", "--tracker", tracker, "--config", xml.string(), "--timeout", "20"},
         1,
         "error: Cannot listen on port " + port},
        {{"listen", "--tracker", tracker, "--config", xml.string(), "--timeout", "20"},
         1,
         "error: Cannot listen on port " + port},
        {{"check-port", "--timeout", "20"}, 1, "verdict: port-check-failed 127.0.0.1:1"},
        {{"history", "--tracker", tracker}, 0, "listen-failed"},
        {{"campaign", "list"}, 0, "CONFIGURED"},
        {{"trackers", "remove", "--description", tracker}, 0, "removed"},
    };
    for (const std::string& environment :
         {"VELA_DIR=" + data.path().string(), "VELA_DATABASE=" + url}) {
        for (const auto& row : rows) {
            const RunResult run = velactl(row.args, {environment});
            const std::string what = environment.substr(0, 8) + " " + row.args[0];
            EXPECT_EQ(run.exitCode, row.exitCode) << what << "\n" << run.out << run.err;
            EXPECT_NE((run.out + run.err).find(row.shown), std::string::npos) << what << "\n"
                                                                              << run.out << run.err;
            EXPECT_FALSE(fs::exists(dir / "settings.accdb")) << what;
        }
    }
}

// The order of precedence, and the refusals that keep a password out of the process list.
TEST_F(VelactlDatabase, OneOrderOfPrecedenceAndNoPasswordOnTheCommandLine) {
    test::TempDir data;
    ASSERT_EQ(velactl({"trackers", "add", "--dir", data.path().string(), "--description", "in-dir",
                       "--phone", "1"})
                  .exitCode,
              0);
    ASSERT_EQ(velactl({"trackers", "add", "--database", url, "--description", "in-database",
                       "--phone", "2"})
                  .exitCode,
              0);
    const fs::path privateFile = dir / "database.url";
    const fs::path openFile = dir / "open.url";
    test::writeFile(privateFile, url + "\n");
    test::writeFile(openFile, url + "\n");
    fs::permissions(privateFile, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(openFile, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    const std::string dirEnvironment = "VELA_DIR=" + data.path().string();
    const std::string passwordUrl = "postgresql://vela:s3cret@127.0.0.1:1/vela";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int exitCode;
        std::string shown;
    } rows[] = {
        {{"trackers", "list"}, {dirEnvironment}, 0, "in-dir"},
        {{"trackers", "list", "--dir", data.path().string()},
         {"VELA_DATABASE=" + url},
         0,
         "in-database"},
        {{"trackers", "list", "--database-file", privateFile.string()},
         {dirEnvironment},
         0,
         "in-database"},
        {{"--database-file", privateFile.string(), "trackers", "list"}, {}, 0, "in-database"},
        {{"--dir", data.path().string(), "trackers", "list"}, {}, 0, "in-dir"},
        {{"trackers", "list", "--database", passwordUrl}, {}, 2, "--database-file FILE"},
        {{"--database", passwordUrl, "history"}, {}, 2, "VELA_DATABASE"},
        {{"listen", "--tracker", "x", "--config", "x", "--database", passwordUrl}, {}, 2, "pgpass"},
        {{"trackers", "list", "--database-file", openFile.string()}, {}, 1, "chmod 600"},
        {{"trackers", "list", "--database", url, "--database-file", privateFile.string()},
         {},
         2,
         "cannot be used together"},
        {{"trackers", "list", "--dir", ".", "--user-data"}, {}, 2, "cannot be used together"},
    };
    for (const auto& row : rows) {
        const RunResult run = velactl(row.args, row.environment);
        EXPECT_EQ(run.exitCode, row.exitCode) << row.args[0] << "\n" << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(row.shown), std::string::npos) << row.args[0] << "\n"
                                                                          << run.out << run.err;
        EXPECT_EQ((run.out + run.err).find("s3cret"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace vela
