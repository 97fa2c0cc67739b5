// tq-warden with a fault, for the tests of a release that fails after it
// took over: the real program, which ends by itself some seconds after it
// started, as TQ_FAULT says: "exit:<seconds>" ends it with status 1,
// "segv:<seconds>" with SIGSEGV. Without TQ_FAULT it is tq-warden.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "warden/app/run.h"
#include "warden/provider/sys/sys.h"

namespace {

void fault(const std::string& plan, const std::stop_token& stop) {
  const size_t colon = plan.find(':');
  if (colon == std::string::npos) return;
  const std::string kind = plan.substr(0, colon);
  const auto after = std::chrono::seconds(std::atoi(plan.c_str() + colon + 1));
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  if (cv.wait_for(lock, stop, after, [] { return false; }) || stop.stop_requested()) return;
  if (kind == "exit") std::_Exit(1);
  if (kind == "segv") ::raise(SIGSEGV);
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, 1);
  // The fault's thread must not take the signals the program reads.
  tq::warden::provider::sys::BlockHandledSignals();
  const char* plan = std::getenv("TQ_FAULT");
  std::jthread faulty;
  if (plan != nullptr) faulty = std::jthread([s = std::string(plan)](std::stop_token stop) { fault(s, stop); });
  return tq::warden::app::Main(argc, argv);
}
