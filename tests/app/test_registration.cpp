/*
 * Checks where the JSON registry lies and what RegisterServer writes to it, keeps of it and
 * reports. The path test only changes the environment; the others place a file, pipe or folder
 * under the fixture's dir_, call RegisterServer and look at the disk or the error. They tell three
 * results apart: a usable registry is merged into, an unusable one is kept under another name and
 * replaced, and a place where no registry can be written ends in a TaskError.
 */
#include "app/registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "app/task_error.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/temp_dir.h"

namespace kvorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> Env(const char* name) {
  const char* v = getenv(name);
  // Copies the text, since a later change to the environment may invalidate the pointer from
  // getenv. An unset variable gives nullopt, distinct from one set to "".
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

class Registration : public testing::TempDirTest {
 protected:
  // Parses the whole file afresh. A missing, empty or cut-off file makes json::parse throw, which
  // fails the test.
  json Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }
};

// Both variables are put back when the test ends, whatever it finds.
TEST_F(Registration, PathFollowsXdgDataHomeOrHome) {
  const std::optional<std::string> homeBefore = Env("HOME"), dataBefore = Env("XDG_DATA_HOME");
  {
    // The inner block ends the life of both guards, so the two checks after it see the restored
    // values.
    const testing::ScopedEnv data("XDG_DATA_HOME", "/x/data");
    const testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(RegistryPath(), fs::path("/x/data/kvorn/registry.json"));
    // An empty value counts as unset: the path falls back to .local/share under HOME.
    data.Set("");
    EXPECT_EQ(RegistryPath(), fs::path("/home/someone/.local/share/kvorn/registry.json"));
    data.Set(nullptr);
    EXPECT_EQ(RegistryPath(), fs::path("/home/someone/.local/share/kvorn/registry.json"));
  }
  EXPECT_EQ(Env("HOME"), homeBefore);
  EXPECT_EQ(Env("XDG_DATA_HOME"), dataBefore);
}

TEST_F(Registration, WritesTheEntriesAndMergesWithWhatIsThere) {
  // Neither "deep" nor "kvorn" exists yet, so RegisterServer has to create both levels.
  const fs::path reg = dir_ / "deep" / "kvorn" / "registry.json";
  RegisterServer(reg, "/opt/kvorn/bin/../bin/kvorn");
  const json first = Read(reg);
  EXPECT_EQ(first["ProgID"]["Kvorn.Application"]["CLSID"], "{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}");
  EXPECT_EQ(first["CLSID"]["{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}"]["ProgID"], "Kvorn.Application");
  EXPECT_EQ(first["CLSID"]["{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}"]["LocalServer"], "/opt/kvorn/bin/kvorn");

  // Other servers' entries stay; ours are rewritten; a second run is the same.
  json other = first;
  other["ProgID"]["Other.App"] = {{"CLSID", "{0}"}};
  other["CLSID"]["{0}"] = {{"ProgID", "Other.App"}, {"LocalServer", "/bin/other"}};
  // A wrong path in our own entry makes the rewrite visible; the old value would otherwise pass
  // unnoticed.
  other["CLSID"]["{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}"]["LocalServer"] = "/stale";
  other["Extra"] = 1;
  // The unnamed stream closes at the end of this statement, so the text is on disk before
  // RegisterServer reads it.
  std::ofstream(reg) << other.dump();
  RegisterServer(reg, "/opt/kvorn/bin/kvorn");
  RegisterServer(reg, "/opt/kvorn/bin/kvorn");
  const json merged = Read(reg);
  EXPECT_EQ(merged["ProgID"]["Other.App"]["CLSID"], "{0}");
  EXPECT_EQ(merged["CLSID"]["{0}"]["LocalServer"], "/bin/other");
  EXPECT_EQ(merged["Extra"], 1);
  EXPECT_EQ(merged["CLSID"]["{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}"]["LocalServer"], "/opt/kvorn/bin/kvorn");
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(reg.parent_path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

// Every registry that cannot be used is kept aside byte for byte and replaced
// by a registry holding our entries; nothing crashes and nothing grows.
TEST_F(Registration, AnUnreadableRegistryIsKeptAsideAndReplaced) {
  const fs::path reg = dir_ / "registry.json";
  // The brackets balance, so this is well-formed JSON 5000 levels deep; syntax alone gives no
  // reason to refuse it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // A valid object 11 bytes over kMaxRegistryBytes: 9 before the padding and 2 after it.
  const std::string large = "{\"Pad\": \"" + std::string(kMaxRegistryBytes, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string text;
  };
  // The binary text needs its explicit length of 4, because it starts with a zero byte that would
  // otherwise end the string at once.
  for (const Case& c : {Case{"not JSON", "not json {"}, Case{"a number beyond a double", "{\"x\": 1e400}"},
                        Case{"runaway nesting", deep}, Case{"an array", "[1, 2]"},
                        Case{"ProgID not an object", "{\"ProgID\": 3}"},
                        Case{"CLSID not an object", "{\"CLSID\": []}"}, Case{"too large", large},
                        Case{"binary", std::string("\0\xff\xfe{", 4)}}) {
    SCOPED_TRACE(c.name);
    // Clears the registry and the kept-aside file of the case before, so each case starts in an
    // empty folder.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    std::ofstream(reg, std::ios::binary) << c.text;
    const RegistrationOutcome outcome = RegisterServer(reg, "/bin/kvorn");
    EXPECT_FALSE(outcome.problem.empty());
    ASSERT_EQ(outcome.kept_aside.parent_path(), reg.parent_path());
    EXPECT_TRUE(outcome.kept_aside.filename().string().starts_with("registry.json.unreadable."))
        << outcome.kept_aside;
    std::ifstream aside(outcome.kept_aside, std::ios::binary);
    std::stringstream kept;
    kept << aside.rdbuf();
    EXPECT_EQ(kept.str(), c.text);
    // The nesting case alone is 10000 bytes, so carrying its text over would break this bound.
    EXPECT_LT(fs::file_size(reg), 1024u);
    EXPECT_EQ(Read(reg)["CLSID"][kClsid]["LocalServer"], "/bin/kvorn");
  }
}

TEST_F(Registration, ARegistryThatIsNotAFileIsKeptAsideWithoutBlocking) {
  const fs::path reg = dir_ / "registry.json";
  // Opening a pipe for reading normally waits for a writer, and there is none here: a plain open
  // would hang the test.
  ASSERT_EQ(mkfifo(reg.c_str(), 0600), 0);
  const RegistrationOutcome outcome = RegisterServer(reg, "/bin/kvorn");
  EXPECT_NE(outcome.problem.find("not a regular file"), std::string::npos) << outcome.problem;
  // The pipe itself must have moved to the new name, not a copy of its contents.
  EXPECT_TRUE(fs::is_fifo(outcome.kept_aside));
  EXPECT_EQ(Read(reg)["ProgID"][kProgId]["CLSID"], kClsid);

  // A folder in its place is reported and left there.
  fs::remove(reg);
  fs::create_directory(reg);
  EXPECT_THROW(RegisterServer(reg, "/bin/kvorn"), TaskError);
  EXPECT_TRUE(fs::is_directory(reg));
}

TEST_F(Registration, AUsableRegistryIsNotKeptAside) {
  const fs::path reg = dir_ / "registry.json";
  // Has neither ProgID nor CLSID: absent sections are simply added, while sections of the wrong
  // type make a registry unusable.
  std::ofstream(reg) << "{\"Other\": {\"a\": [1, 2.5, null]}}";
  const RegistrationOutcome outcome = RegisterServer(reg, "/bin/kvorn");
  EXPECT_TRUE(outcome.kept_aside.empty());
  EXPECT_TRUE(outcome.problem.empty());
  EXPECT_EQ(Read(reg)["Other"]["a"][1], 2.5);
  // Counts entries of every kind, so a leftover temporary file or a kept-aside copy would make it
  // 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(Registration, AFolderThatCannotBeMadeIsReported) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(RegisterServer(dir_ / "file" / "kvorn" / "registry.json", "/bin/kvorn"), TaskError);
}

}  // namespace
}  // namespace kvorn
