// The backup command through the command table, on a real office whose host runs: the report
// as the page reads it, and the failures that end a run before it writes anything.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/api/folder.h"
#include "src/base/office_layout.h"
#include "tests/shell/command_fixture.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Each test starts with an open office of two case files, a1 and b2, and a target_ that does not
// exist yet.
class BackupCommandTest : public CommandFixture {
 public:
  void SetUp() override {
    CommandFixture::SetUp();
    office_ = root() / "office";
    id_ = make_office(office_, "Field Office");
    // The list is written before open(), so both case files are there when the host starts on the
    // office.
    put_file(office_ / kFoldersFileName,
             serialize_folders({Folder{"a1", "Harbour Watch", "#4a7", 1, false, false},
                                Folder{"b2", "Blocked", "#fff", 2, false, false}},
                               FolderForm::kFile));
    ASSERT_TRUE(open(office_).ok());
    target_ = root() / "usb";
  }
  Answer backup(std::string_view format, const fs::path& target) {
    // js() supplies the quotes around both values, so the raw pieces must not add their own.
    return call("backup_all_folders",
                R"({"format":)" + js(format) + R"(,"targetDir":)" + js(target.string()) + "}");
  }
  fs::path office_;
  std::string id_;
  fs::path target_;
};

TEST_F(BackupCommandTest, AnswersTheReportOfWhatWasWrittenAndSkipped) {
  // This local hides the fixture's root(). A backup goes into a directory named after the office,
  // so the obstacle has to be placed there.
  const fs::path root = target_ / "Field Office";
  fs::create_directories(root);
  // A plain file occupies the path of b2's directory, so b2 is reported as skipped while a1 is
  // still written and the run succeeds.
  put_file(root / "Blocked", "a file where the case file's directory goes");

  const Answer md = backup("md", target_);
  ASSERT_TRUE(md.ok) << md.text;
  const std::string r = root.string();
  // Compared as text, so the order of the keys and the lack of spaces are part of the check.
  EXPECT_EQ(md.text, R"({"targetDir":)" + js(r) + R"(,"exported":[{"primaryPath":)" +
                         js(r + "/Harbour Watch/Harbour Watch.md") +
                         R"(,"folderId":"a1","folderName":"Harbour Watch"}],"skipped":["b2"],)" +
                         R"("indexPath":)" + js(r + "/index.md") + "}");
  EXPECT_THAT(slurp(root / "Harbour Watch" / "Harbour Watch.md"), StartsWith("# Harbour Watch\n"));
  EXPECT_TRUE(fs::exists(root / "index.md"));

  // The name the office has now: a rename reaches the next backup at once.
  ASSERT_TRUE(call("rename_office", R"({"id":)" + js(id_) + R"(,"name":"Night Shift"})").ok);
  // No obstacle lies below this target, so both case files are exported and skipped is an empty
  // array, not a missing key.
  const json::Value json = ok_json("backup_all_folders", R"({"format":"json","targetDir":)" +
                                                             js((root / "json").string()) + "}");
  const fs::path night = root / "json" / "Night Shift";
  EXPECT_EQ(json["targetDir"], night.string());
  EXPECT_EQ(json["skipped"], json::Value::array());
  EXPECT_EQ(json["exported"][0]["primaryPath"],
            (night / "Harbour Watch" / "Harbour Watch.json").string());
  EXPECT_EQ(json["exported"][1]["folderId"], "b2");
  EXPECT_EQ(json["indexPath"], (night / "index.json").string());
  EXPECT_TRUE(fs::exists(night / "Blocked" / "Blocked.json"));
}

TEST_F(BackupCommandTest, FailuresThatEndTheRunWriteNothing) {
  put_file(root() / "a file", "x");
  struct Case {
    const char* what;
    // Runs just before the row's backup. A failed ASSERT inside it ends only the lambda, not the
    // test.
    std::function<void()> arrange;
    std::string format;
    fs::path target;
    std::string answer;  // its beginning
  };
  // The order matters, because what arrange does stays in force for later rows. The case-file list
  // is still damaged when the host stops, yet that row expects the message about the host, which
  // therefore takes precedence. Rows that need a running host must come before it.
  const Case cases[] = {
      {"a format in other letters", [] {}, "Markdown", target_, "unknown export format: Markdown"},
      {"an empty format", [] {}, "", target_, "unknown export format: "},
      {"a target below a file", [] {}, "md", root() / "a file" / "usb",
       "Failed to create target dir: "},
      {"an unreadable case-file list",
       [this] { put_file(office_ / kFoldersFileName, "[{\"id\":"); }, "json", target_,
       "Failed to read folders.json: "},
      {"the host stopped", [this] { ASSERT_TRUE(stop().ok()); }, "md", target_,
       "Host servers not ready"},
  };
  for (const Case& c : cases) {
    c.arrange();
    const Answer a = backup(c.format, c.target);
    ASSERT_FALSE(a.ok) << c.what << " answered " << a.text;
    EXPECT_THAT(a.text, StartsWith(c.answer)) << c.what;
    // No row creates target_ itself, so its absence shows that the run failed before making the
    // directory, even where the case-file list was the cause.
    EXPECT_FALSE(fs::exists(target_)) << c.what;
    EXPECT_FALSE(fs::exists(root() / "a file" / "usb")) << c.what;
  }
}

}  // namespace
}  // namespace pavlet::testing
