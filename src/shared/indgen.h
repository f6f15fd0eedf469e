// The general utility library in one include.
#pragma once

#include "shared/gadr.h"
#include "shared/gen_escape.h"
#include "shared/gen_format.h"
#include "shared/gen_mbchar.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_random.h"
#include "shared/gen_sort.h"
#include "shared/gen_split.h"
#include "shared/gen_string.h"
#include "shared/gen_tokenize.h"
#include "shared/genout.h"
#include "shared/indarg.h"
