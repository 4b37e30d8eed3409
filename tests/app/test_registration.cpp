#include "app/registration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/task_error.h"

namespace kvorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kvorn_registration_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  json Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
  }
  fs::path dir_;
};

TEST_F(Registration, PathFollowsXdgDataHomeOrHome) {
  const char* old_data = getenv("XDG_DATA_HOME");
  const std::string saved = old_data ? old_data : "";
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(RegistryPath(), fs::path("/x/data/kvorn/registry.json"));
  setenv("XDG_DATA_HOME", "", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(RegistryPath(), fs::path("/home/someone/.local/share/kvorn/registry.json"));
  if (old_data) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

TEST_F(Registration, WritesTheEntriesAndMergesWithWhatIsThere) {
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
  other["CLSID"]["{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}"]["LocalServer"] = "/stale";
  other["Extra"] = 1;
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

TEST_F(Registration, ARegistryThatIsNotAnObjectIsLeftAlone) {
  const fs::path reg = dir_ / "registry.json";
  for (const char* text : {"not json {", "[1, 2]", "{\"ProgID\": 3}"}) {
    std::ofstream(reg) << text;
    try {
      RegisterServer(reg, "/bin/kvorn");
      ADD_FAILURE() << text;
    } catch (const TaskError& e) {
      EXPECT_NE(std::string(e.what()).find(reg.string()), std::string::npos) << e.what();
    }
    std::ifstream in(reg);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), text);
  }
}

TEST_F(Registration, AFolderThatCannotBeMadeIsReported) {
  std::ofstream(dir_ / "file") << "x";
  EXPECT_THROW(RegisterServer(dir_ / "file" / "kvorn" / "registry.json", "/bin/kvorn"), TaskError);
}

}  // namespace
}  // namespace kvorn
