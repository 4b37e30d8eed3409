// The task-file loader, fed a task file and one CSV file: the input is the
// task file's JSON, then a NUL byte, then the bytes of "data.csv" beside it
// (a task file names it as {"csv": "data.csv"}). A task that loads is then
// checked as Run checks it. Anything may be refused with TaskError; nothing
// may crash, read out of bounds, leak or reach undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/run.h"
#include "app/task_error.h"
#include "app/task_file.h"
#include "fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view json = input.substr(0, split);
  const std::string_view csv = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const auto& scratch = kvorn::fuzz::Scratch();
  scratch.Clear();
  const auto task_path = scratch.Write("task.json", json);
  scratch.Write("data.csv", csv);

  kvorn::TaskObject task;
  try {
    kvorn::LoadTaskFile(task_path, task);
  } catch (const kvorn::TaskError&) {
    return 0;
  }
  try {
    kvorn::ValidateTask(task);
  } catch (const kvorn::TaskError&) {
  }
  return 0;
}
