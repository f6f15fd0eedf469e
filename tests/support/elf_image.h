// The ELF reader lives under tools/elfimage, where the front-end stand-in
// uses it too.
#pragma once

#include "elfimage/elf_image.h"
