// The board server with a peer of another WebSocket implementation (Debian's python3-websockets)
// that the test starts itself: framing, masking, pings and the protocol's opening as any
// browser's library would see them.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/ci.h"
#include "tests/support/ws_test_support.h"

namespace pavlet::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Gives two lowercase digits per byte, zero-padded, so 0x0a becomes "0a". The fixed width is what
// lets unhex() cut the text into pairs.
std::string hex(const crdt::Bytes& bytes) {
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

crdt::Bytes unhex(const std::string& text) {
  crdt::Bytes out;
  // A trailing odd digit is dropped: "0a1" yields the single byte 0x0a. Text that does not start
  // with a hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs a command and gives its exit status and its standard output.
std::pair<int, std::string> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, out};
  char buf[4096];
  // Reads until end of file before pclose(), so a command with much output cannot block on a full
  // pipe while it is being waited for.
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
    out.append(buf, n);
  int status = ::pclose(pipe);
  // pclose() returns a wait status, not an exit code: exit 3 has to be unpacked to 3, and an end
  // by signal becomes -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class PythonPeerTest : public WsFixture {};

TEST_F(PythonPeerTest, IndependentClientSyncsWithTheRoom) {
  if (!std::filesystem::exists(kPython) ||
      run_command(std::string(kPython) + " -c 'import websockets' 2>/dev/null").first != 0) {
    PAVLET_SKIP_OUTSIDE_CI("python3 with the websockets module is not installed");
  }
  const char* source = std::getenv("PAVLET_SOURCE_DIR");
  const std::filesystem::path script =
      std::filesystem::path(source ? source : ".") / "tests/board/python/peer.py";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;

  start();
  // Joined before the script runs, so the script's update reaches this peer as a message of its
  // own, read below with next().
  auto watcher = joined();
  const crdt::Bytes update = text_update(7, 0, "from python");
  // Blocks until the script exits. Its stderr is merged into the output so that a failed assertion
  // shows the Python error too.
  auto [status, output] =
      run_command(fmt::format("{} {} ws://127.0.0.1:{}/office:abc/board:k2 {} 2>&1", kPython,
                              script.string(), port_, hex(update)));
  ASSERT_EQ(status, 0) << output;

  // Maps the first word of each output line to the rest. A line without a space, such as "pong",
  // gets an empty value, and a repeated word keeps its last value.
  std::map<std::string, std::string> seen;
  std::size_t pos = 0;
  while (pos < output.size()) {
    // On a last line without a newline, end is npos and the huge count is clamped by substr() to
    // the rest of the text.
    std::size_t end = output.find('\n', pos);
    std::string line = output.substr(pos, end - pos);
    pos = end == std::string::npos ? output.size() : end + 1;
    auto space = line.find(' ');
    seen[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  ASSERT_EQ(seen.count("opening"), 1u) << output;
  auto opening = crdt::decode_sync_messages(unhex(seen["opening"]));
  ASSERT_TRUE(opening.ok());
  EXPECT_TRUE(std::holds_alternative<crdt::SyncStep1>(opening->messages.at(0)));

  auto step2 = crdt::decode_sync_messages(unhex(seen["step2"]));
  ASSERT_TRUE(step2.ok());
  ASSERT_TRUE(std::holds_alternative<crdt::SyncStep2>(step2->messages.at(0)));
  // Empty text means this answer held the room's state without the script's own text.
  EXPECT_EQ(text_after(std::get<crdt::SyncStep2>(step2->messages[0]).update), "");

  // The python peer's own update came back, and the other peer got the same bytes.
  auto at_watcher = watcher->next();
  ASSERT_TRUE(at_watcher);
  // Compared as text, so the script must print lowercase hex as hex() does.
  EXPECT_EQ(hex(*at_watcher), seen["echo"]);
  EXPECT_EQ(seen.count("pong"), 1u) << "the host did not answer the client's ping";
  EXPECT_EQ(room_text_seen_by(*watcher), "from python");
}

}  // namespace
}  // namespace pavlet::testing
