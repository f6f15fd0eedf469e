// The BSD a.out loader.
#pragma once

#include <cstdint>

#include "dbserv/download/download_services.h"

// Reads through fd only. 1 on success.
int LoadAoutFile(int fd, DownloadProcess* process, uint32_t flags, uint32_t block_size);
