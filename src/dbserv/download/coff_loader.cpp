// The COFF loader.
#include "dbserv/download/coff_loader.h"

int LoadCoffFile(int, int, DownloadProcess*, uint32_t, uint32_t) {
    download_services().print_message("\r");
    download_services().print_message("bad COFF format file.               ");
    return 0;
}
