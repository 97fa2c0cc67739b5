#include "lib/xnet/proxy/dialer.h"

#include <mutex>

#include "lib/xnet/dial.h"

namespace tq::xnet::proxy {

namespace {
std::mutex& directMu() {
  static std::mutex mu;
  return mu;
}
DialerPtr& directSlot() {
  static DialerPtr dialer = std::make_shared<DirectDialer>(kDialTimeout);
  return dialer;
}
}  // namespace

DialerPtr Direct() {
  std::lock_guard lock(directMu());
  return directSlot();
}

void SetDirect(DialerPtr dialer) {
  std::lock_guard lock(directMu());
  directSlot() = std::move(dialer);
}

}  // namespace tq::xnet::proxy
