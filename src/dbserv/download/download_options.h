// The command-line options that change the download flag word.
//
// The server core keeps the word (default DOWNLOAD_FLAGS_DEFAULT) and hands
// each of these options to ApplyDownloadFlagOption while it parses the
// command line. Stateless; any thread.
#pragma once

#include <cstdint>

inline constexpr uint32_t DOWNLOAD_FLAGS_DEFAULT = 0x60;

// Applies one option ("-text", "-nobss", "-loadall", "-noload", ...) to the
// word; false (word unchanged) when the option is none of them. Option
// names compare exactly.
bool ApplyDownloadFlagOption(const char* option, uint32_t* word);
