// Registration of the automation server in the per-user registry file
// $XDG_DATA_HOME/kvorn/registry.json (~/.local/share/kvorn/registry.json when
// XDG_DATA_HOME is unset or empty), merged with what is there and written
// atomically (temporary file in the same folder, then rename).
#pragma once

#include <filesystem>
#include <string>

namespace kvorn {

inline constexpr const char* kProgId = "Kvorn.Application";
inline constexpr const char* kClsid = "{1A9D28F9-F4AD-11D2-8747-00A0C91085E5}";
inline constexpr const char* kRegisteredText = "KVORN server registered  successfully";

// The registry file for the current environment. Throws TaskError (Resource)
// when neither XDG_DATA_HOME nor HOME gives a folder.
std::filesystem::path RegistryPath();

// Writes the entries of the server at `server` (made absolute) into the
// registry file `registry`, keeping every other entry. A registry file that
// is not a JSON object is left alone and reported (TaskError, Resource), as
// is any failure to create the folder or write the file.
void RegisterServer(const std::filesystem::path& registry, const std::filesystem::path& server);

// The path of the running program (/proc/self/exe).
std::filesystem::path ProgramPath();

}  // namespace kvorn
