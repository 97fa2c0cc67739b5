#pragma once
// The installer's one-shot modes: a self-test of everything the program
// needs (exit status names the first failing check) and a self-delete of
// this machine's host record.

#include "warden/app/startup.h"
#include "warden/config/app_options.h"
#include "warden/provider/api/api.h"

namespace tq::warden::app {

enum SelfTestStatus {
  kSelfTestOK = 0,
  kSelfTestOsInfo = 1,
  kSelfTestToken = 3,
  kSelfTestNetwork = 4,
  kSelfTestAPI = 7,
  kSelfTestLoopback = 8,
  kSelfTestGateway = 10,
};

// Makes its own API clients: the token it checks may be swapped for the
// installation's.
int SelfTest(config::AppOptions& opts);
int SelfDelete(config::AppOptions& opts, const provider::api::Table& api, core::Clock& clock,
               const StartupErrors& errors);

}  // namespace tq::warden::app
