// The entry point: the only code not linked into the tests.

#include <cstdio>
#include <string_view>

#include "warden/app/startup.h"

int main(int argc, char** argv) {
  using namespace tq;
  warden::app::StartupErrors errors([](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
  warden::app::StartupEnv env{config::DefaultIo(argc, argv), &core::SystemClock(), &errors, {}, {}};
  auto outcome = warden::app::Startup(env);
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  return 0;
}
