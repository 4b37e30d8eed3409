// The CSV reader, through the task-file loader: a fixed task file names the
// fuzzed bytes as the CSV file of its matrix V. Whatever the file holds, the
// loader reads it or refuses it with TaskError; it never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/task_error.h"
#include "app/task_file.h"
#include "fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& scratch = kvorn::fuzz::Scratch();
  static const auto task_path = scratch.Write("task.json", R"({"s": 3, "m": 2, "V": {"csv": "data.csv"}})");
  scratch.Write("data.csv", std::string_view(reinterpret_cast<const char*>(data), size));
  kvorn::TaskObject task;
  try {
    kvorn::LoadTaskFile(task_path, task);
  } catch (const kvorn::TaskError&) {
  }
  return 0;
}
