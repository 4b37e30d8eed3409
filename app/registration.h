// Registration of the automation server in the per-user registry file
// $XDG_DATA_HOME/kvorn/registry.json (~/.local/share/kvorn/registry.json when
// XDG_DATA_HOME is unset or empty), merged with what is there and written
// atomically (temporary file in the same folder, then rename).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kvorn {

inline constexpr const char* kProgId = "Kvorn.Application";
inline constexpr const char* kClsid = "{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}";
inline constexpr const char* kRegisteredText = "KVORN server registered  successfully";

// Largest registry file read, in bytes. A registry holds a few short entries
// per server; anything larger is taken as unreadable.
inline constexpr std::size_t kMaxRegistryBytes = 64 * 1024;

// The registry file for the current environment. Throws TaskError (Resource)
// when neither XDG_DATA_HOME nor HOME gives a folder.
std::filesystem::path RegistryPath();

// What registration found in the registry file. When the file was there but
// could not be used (not a regular file, larger than kMaxRegistryBytes, not
// JSON, a number beyond a double, nesting deeper than requests may, not an
// object, "ProgID" or "CLSID" not objects), it was renamed to `kept_aside`
// (the registry's name with ".unreadable." and a unique suffix) and a new
// registry was written; `problem` says what was wrong. Both are empty when
// the registry was usable or missing.
struct RegistrationOutcome {
  std::filesystem::path kept_aside;
  std::string problem;
};

// Writes the entries of the server at `server` (made absolute) into the
// registry file `registry`, keeping every other entry of a usable registry.
// An unusable one is kept aside and replaced (see RegistrationOutcome). A
// registry that cannot be opened (no permission), a folder that cannot be
// made and a file that cannot be written throw TaskError (Resource) and
// change nothing.
RegistrationOutcome RegisterServer(const std::filesystem::path& registry, const std::filesystem::path& server);

// The path of the running program (/proc/self/exe).
std::filesystem::path ProgramPath();

}  // namespace kvorn
