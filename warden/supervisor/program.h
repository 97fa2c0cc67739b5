#pragma once
// An agent program as its instances use it: it starts processes of the
// agent's executable. (Releases, downloads, installation and the update
// subscribers belong to the program itself.)

#include <string>
#include <vector>

#include "lib/core/error.h"
#include "warden/provider/env/env.h"
#include "warden/provider/file/file.h"
#include "warden/supervisor/process.h"

namespace tq::warden::supervisor {

class Program {
 public:
  virtual ~Program() = default;
  // Starts the executable with the agent contract: argument 0 is the agent
  // name, then `args`; its environment is `env`, to which Run adds
  // __TQ_SUPERVISOR; descriptors 0 and 1 read the null device, 2 is the
  // start-up log and 3 is `lockFile` (locked by the caller, who closes its
  // own descriptor afterwards). The process is a child: a supervisor
  // Process with the escalating stop.
  virtual core::Result<ProcessPtr> Run(const std::vector<std::string>& args, provider::env::EnvironPtr env,
                                       const provider::file::FilePtr& lockFile) = 0;
};

}  // namespace tq::warden::supervisor
