// The STP test peer lives with the stand-in peers under tools/stppeer, so
// that the front-end stand-in and the tests share one codec.
#pragma once

#include "stppeer/stp_test_peer.h"
