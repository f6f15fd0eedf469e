// Table types shared by the generated protocol classes. The tables are
// constant data generated from the protocols' table files; a message's
// local id is its position in its table, and every table is in ascending
// unsigned byte order of its names, as negotiation with the peer relies on.
#pragma once

#include "shared/stp_transport/STPMessageTable.h"
