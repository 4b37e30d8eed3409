// The fixture of the task-file tests: a fresh folder under /tmp for each
// test (removed afterwards) to write task and data files into, and a check
// that a document is refused with a message holding given pieces.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/task_file.h"

namespace kvorn {

class TaskFileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kvorn_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes `text` (bytes as they are) to `name` under the folder.
  std::filesystem::path Write(const std::string& name, const std::string& text) {
    const std::filesystem::path p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Loads `doc` and expects a TaskError (BadArgument) whose message holds
  // every piece, with nothing put into the task.
  void ExpectRefused(const nlohmann::json& doc, const std::vector<std::string>& pieces) {
    CKvornDlgAutoProxy task;
    try {
      LoadTask(doc, dir_, "task.json", task);
      ADD_FAILURE() << "accepted " << doc.dump();
    } catch (const TaskError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::BadArgument);
      for (const std::string& p : pieces)
        EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what() << "\n  lacks: " << p;
    }
    EXPECT_EQ(task.s, 0);
  }
  std::filesystem::path dir_;
};

}  // namespace kvorn
