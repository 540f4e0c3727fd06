// The update check: the version rules, and whole checks against a loopback TLS server that
// stands in for the update site, with a certificate the test makes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/base/json_reader.h"
#include "src/shell/update_check.h"
#include "tests/support/test_support.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;

// Passes reply bodies straight to judge_update_reply, without a network, with 1.6.5 as the
// program's own version.
TEST(UpdateVersionTest, PublishedVersionAgainstOwn) {
  struct Case {
    std::string_view body;
    std::optional<bool> newer;  // none: an unexpected reply
  };
  // The parts compare as numbers, so 1.10.0 is newer than 1.6.5 although it sorts lower as text.
  // Leading zeros are allowed, making 01.06.06 the same as 1.6.6. A part may have six digits, but
  // the seven in 1.7.1234567 are refused. Space around the JSON is accepted, while space inside
  // the version or text after the object is not.
  const Case cases[] = {
      {R"({"version":"1.6.5"})", false},
      {R"({"version":"1.10.0"})", true},
      {R"({"version":"1.6.4"})", false},
      {R"({"version":"0.9.9"})", false},
      {R"({"version":"1.6.6"})", true},
      {R"({"version":"2.0.0"})", true},
      {R"({"version":"01.06.06"})", true},
      {R"({"version":"999999.0.0"})", true},
      {R"( {"url":"x","version":"1.7.0","notes":[1]} )", true},
      {R"({"version":"2.0"})", std::nullopt},
      {R"({"version":"1.7.0-beta"})", std::nullopt},
      {R"({"version":"1.7.0.1"})", std::nullopt},
      {R"({"version":" 1.7.0"})", std::nullopt},
      {R"({"version":"+1.7.0"})", std::nullopt},
      {R"({"version":"1.7.1234567"})", std::nullopt},
      {R"({"version":"1..0"})", std::nullopt},
      {R"({"version":1.7})", std::nullopt},
      {R"({"Version":"1.7.0"})", std::nullopt},
      {R"(["1.7.0"])", std::nullopt},
      {R"("1.7.0")", std::nullopt},
      {R"({"version":"1.7.0"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = judge_update_reply("site.example", c.body, "1.6.5");
    // This asks whether the row holds a value at all; a row holding false goes on to the checks
    // below.
    if (!c.newer) {
      EXPECT_FALSE(r.ok()) << c.body;
      if (!r.ok()) {
        EXPECT_EQ(r.error(), "site.example gave an unexpected reply.");
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
    EXPECT_EQ(r->update_available, *c.newer) << c.body;
    EXPECT_EQ(r->current, "1.6.5");
    // The published text exactly as received.
    EXPECT_EQ(r->latest, json::parse_strict(c.body)->at("version").get<std::string>());
  }
  // The reply is valid here, so the error can only come from the program's own version, and its
  // text names that version instead of the site.
  EXPECT_EQ(judge_update_reply("s", R"({"version":"1.0.0"})", "1.6").error(),
            "Own version '1.6' is not MAJOR.MINOR.PATCH");
  // The published text goes out unchanged, leading zero included.
  EXPECT_EQ(update_check_json({"1.6.5", "01.7.0", true}),
            R"({"current":"1.6.5","latest":"01.7.0","updateAvailable":true})");
}

// Certificates for "*.updates.test" made with openssl(1), and the update site's stand-in.
class UpdateSiteTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because making keys and starting a server are slow. The
  // certificates and the reply table have to be on disk before start_site() hands their paths to
  // the server.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Both certificates are self-signed for the same names. The server uses only "site";
    // "stranger" serves as an authority that did not sign it.
    for (const char* name : {"site", "stranger"}) {
      const std::string cmd = fmt::format(
          "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=updates.test "
          "-addext subjectAltName=DNS:*.updates.test -keyout {0}/{1}.key -out {0}/{1}.pem "
          ">/dev/null 2>&1",
          dir_->path().string(), name);
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // Trailing spaces keep the JSON valid, so "exact" and "over" differ only in length, 4096
    // against 4097 bytes, and pin the size limit.
    const std::string body4096 = padded(R"({"version":"1.7.0"})", 4096);
    json::Value table = json::Value::object();
    // The label is both the key in the table and, through endpoint(), the first part of the host
    // name that a test asks for.
    auto add = [&](const char* label, int status, std::string body) {
      table[label] = {{"status", status}, {"body", std::move(body)}};
    };
    add("newer", 200, R"({"version":"1.7.0"})");
    add("same", 200, R"({"version":"1.6.5"})");
    add("exact", 200, body4096);
    add("over", 200, body4096 + " ");
    add("huge", 200, std::string(200'000, ' '));
    // The bodies of the failing statuses would be acceptable with a 200, so only the status can be
    // the cause of the refusal.
    add("missing", 404, R"({"version":"1.7.0"})");
    add("broken", 500, R"({"version":"1.7.0"})");
    add("created", 201, R"({"version":"1.7.0"})");
    add("blank", 404, "");
    add("list", 200, "[]");
    add("text", 200, "hello");
    add("plain", 302, "");
    // "{port}" is stored literally, since the port is not known until the server has started.
    table["plain"]["location"] = "http://newer.updates.test:{port}/version.json";
    add("secure", 302, "");
    table["secure"]["location"] = "https://newer.updates.test:{port}/version.json";
    add("silent", 200, R"({"version":"1.7.0"})");
    table["silent"]["delay"] = 30;
    put_file(dir_->path() / "table.json", json::compact(table));
    start_site();
  }
  // The check for a positive pid matters: kill() with -1 would signal every process the user may
  // signal. waitpid() then reaps the child before its files are deleted.
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    delete dir_;
  }

  // The body must not be longer than `size`, or the unsigned subtraction wraps around.
  static std::string padded(std::string body, std::size_t size) {
    body.append(size - body.size(), ' ');
    return body;
  }

  // Starts the server as a child process whose standard output is a pipe. The first line it prints
  // is its port, so reading that line also waits until the server has got that far.
  static void start_site() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The test environment has to define PAVLET_SOURCE_DIR, as the path is built from it directly.
    const fs::path script =
        fs::path(std::getenv("PAVLET_SOURCE_DIR")) / "tests/shell/update_site.py";
    // These strings are built before the fork, leaving the child only descriptor calls and the
    // exec.
    const std::string cert = (dir_->path() / "site.pem").string();
    const std::string key = (dir_->path() / "site.key").string();
    const std::string table = (dir_->path() / "table.json").string();
    pid_ = ::fork();
    // The child is replaced by Python. Should that fail, _exit() ends it at once, so that it
    // neither goes on running tests nor performs the parent's exit work.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), table.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now. Otherwise a child that died early would
    // never cause an end of file, and the read below would block forever.
    std::string line;
    char c;
    // Reading single bytes stops right at the line break; an end of file or an error ends the loop
    // as well.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    ::close(out[0]);
    ASSERT_FALSE(line.empty()) << "the update site did not start";
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }

  // The site name is what the certificate is checked against, while the connection goes to the
  // loopback address, so no name lookup is needed. `ca` picks the certificate to trust.
  static UpdateEndpoint endpoint(const std::string& label, const char* ca = "site") {
    UpdateEndpoint e;
    e.site_name = label + ".updates.test";
    e.connect_address = "127.0.0.1";
    e.port = port_;
    e.ca_file = dir_->path() / (std::string(ca) + ".pem");
    return e;
  }

  // A pointer, so that the directory is created and deleted with the suite and not with the static
  // objects of the program.
  static inline TempDir* dir_ = nullptr;
  static inline pid_t pid_ = -1;
  static inline std::uint16_t port_ = 0;
};

TEST_F(UpdateSiteTest, RepliesOfTheSite) {
  struct Case {
    std::string label;
    std::string answer;  // the check's JSON, or its failure text
  };
  const std::string newer = R"({"current":"1.6.5","latest":"1.7.0","updateAvailable":true})";
  // Two failures are told apart: a status other than 200 means the site was not reached, while a
  // 200 with a bad or overlong body is an unexpected reply. "secure" ends at the "newer" host and
  // so gives that host's answer.
  const Case cases[] = {
      {"newer", newer},
      {"same", R"({"current":"1.6.5","latest":"1.6.5","updateAvailable":false})"},
      {"exact", newer},
      {"over", "over.updates.test gave an unexpected reply."},
      {"huge", "huge.updates.test gave an unexpected reply."},
      {"missing", "Couldn't reach missing.updates.test."},
      {"broken", "Couldn't reach broken.updates.test."},
      {"created", "Couldn't reach created.updates.test."},
      {"blank", "Couldn't reach blank.updates.test."},
      {"list", "list.updates.test gave an unexpected reply."},
      {"text", "text.updates.test gave an unexpected reply."},
      // A redirect is followed only to https.
      {"plain", "Couldn't reach plain.updates.test."},
      {"secure", newer},
  };
  for (const auto& c : cases) {
    auto r = check_for_update_blocking(endpoint(c.label));
    // Success and failure are both reduced to text, so one comparison covers either outcome.
    EXPECT_EQ(r.ok() ? update_check_json(*r) : r.error(), c.answer) << c.label;
  }
}

TEST_F(UpdateSiteTest, AnUntrustedOrSilentSiteIsNotReached) {
  // The same label succeeds in the test above, so the refusal here is due to the trusted
  // certificate alone.
  auto stranger = check_for_update_blocking(endpoint("newer", "stranger"));
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error(), "Couldn't reach newer.updates.test.");
  // The system's authorities do not know the test's certificate either.
  UpdateEndpoint system_roots = endpoint("newer");
  system_roots.ca_file.reset();
  EXPECT_FALSE(check_for_update_blocking(system_roots).ok());

  UpdateEndpoint silent = endpoint("silent");
  // Shortened from the default of 10 seconds to keep the test quick. Running out of time gives the
  // same message as any other failure to reach the site.
  silent.timeout = std::chrono::milliseconds(1500);
  auto r = check_for_update_blocking(silent);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Couldn't reach silent.updates.test.");
}

// Looks only at the configured values and contacts nothing. The address carries no port, as the
// default one for https is left out.
TEST(UpdateEndpointTest, TheConfiguredSiteOnTheDefaultPort) {
  const UpdateEndpoint e = UpdateEndpoint::configured();
  EXPECT_EQ(e.site_name, kUpdateSiteName);
  EXPECT_EQ(e.url(), "https://" + std::string(kUpdateSiteName) + "/version.json");
  EXPECT_EQ(e.timeout, std::chrono::milliseconds(10'000));
}

}  // namespace
}  // namespace pavlet::testing
