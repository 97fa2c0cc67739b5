#pragma once
// An events service that keeps what it is sent.

#include <mutex>
#include <vector>

#include "lib/apiclient/client.h"

namespace tq::testing {

class RecordingEvents final : public apiclient::EventsService {
 public:
  apiclient::Done Create(apiclient::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    return {core::Ok(), std::nullopt};
  }
  std::vector<apiclient::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<apiclient::Event> events_;
};

}  // namespace tq::testing
