// The BSD a.out loader.
#include "dbserv/download/aout_loader.h"

int LoadAoutFile(int, DownloadProcess*, uint32_t, uint32_t) {
    download_services().print_message("[Bsd_Init] bad magic");
    return 0;
}
