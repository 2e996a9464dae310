// Files that a power cut leaves whole or absent, never torn.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

// Writes `text` to a new PATH.new with `mode`, syncs it, renames it over
// `path` and syncs the folder. False with errno set; PATH.new may then
// remain, and is replaced by the next call.
bool write_file_atomic(const std::string &path, std::string_view text, mode_t mode);

// Removes `path` (absent is fine) and syncs the folder, so that the removal
// itself is on the card before what follows.
bool remove_synced(const std::string &path);
