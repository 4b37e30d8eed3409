// Registration over whatever the registry file holds. Invariants: nothing
// crashes or throws but TaskError; afterwards the registry is a JSON object
// holding this server's entries, not much larger than what was there; a
// registry kept aside holds exactly the bytes that were there.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/registration.h"
#include "app/task_error.h"
#include "fuzz/fuzz_files.h"

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "registry invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& scratch = kvorn::fuzz::Scratch();
  scratch.Clear();
  const auto registry = scratch.Write("registry.json", input);

  kvorn::RegistrationOutcome outcome;
  try {
    outcome = kvorn::RegisterServer(registry, "/opt/kvorn/bin/kvorn");
  } catch (const kvorn::TaskError&) {
    return 0;
  }
  const std::string written = ReadAll(registry);
  if (written.size() > 100 * size + 4096) Broken("the registry grew beyond 100 times its size");
  const nlohmann::json doc = nlohmann::json::parse(written, nullptr, false);
  if (!doc.is_object()) Broken("the registry written is not a JSON object");
  if (doc["CLSID"][kvorn::kClsid]["LocalServer"] != "/opt/kvorn/bin/kvorn") Broken("the server's entry is missing");
  if (outcome.kept_aside.empty() != outcome.problem.empty()) Broken("a problem without a kept file or the reverse");
  if (!outcome.kept_aside.empty() && ReadAll(outcome.kept_aside) != input) Broken("the kept file differs");
  return 0;
}
