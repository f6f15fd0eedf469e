// The COFF loader.
#pragma once

#include <cstdint>

#include "dbserv/download/download_services.h"

// Headers through fd1, section contents through fd2. 1 on success.
int LoadCoffFile(int fd1, int fd2, DownloadProcess* process, uint32_t flags, uint32_t block_size);
