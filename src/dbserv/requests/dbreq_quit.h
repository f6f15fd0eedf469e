// The front end's request to end the session with the server.
// Main thread only.
#pragma once

#include <cstdint>

// Marks the server as quitting; answers 1 (also when there is no server).
int32_t QuitServer();
