/*
 * Defines the error Retry::Run returns once the start-up is stopped.
 */
#include "warden/app/retry.h"

namespace tq::warden::app {

const core::Error ErrStartupStopped = core::Error::Fixed("start-up stopped");

}  // namespace tq::warden::app
