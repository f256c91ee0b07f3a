// The two ways of running: batch (as fast as possible, for CI) and interactive (paced to
// real time in a terminal). Both return the exit status.
#pragma once

#include "cli/session.h"

namespace vbcli {

int run_batch(Session& session);
int run_interactive(Session& session);
// The board paced to real time and served as a web page (--web [HOST:]PORT).
int run_web(Session& session);

}  // namespace vbcli
