// `kvorn serve [FOLDER] [--port N] [--no-browser]`: the page, served on
// 127.0.0.1 only. FOLDER is where task files are opened from and where the
// page saves task and data files; nothing outside it is read or written
// (the runs of the session live in a private folder that goes at the end).
#pragma once

#include <string>

namespace kvorn {

struct WebServeOptions {
  std::string folder = ".";  // the served folder
  int port = 0;              // 0: a free port chosen by the system
  bool browser = true;       // open the page in the default browser when there is one
};

// Serves until SIGINT or SIGTERM; returns the exit status (2 for a bad
// folder or a port that cannot be bound).
int CommandWebServe(const WebServeOptions& options);

}  // namespace kvorn
