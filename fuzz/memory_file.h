// One in-memory file per fuzz process, reachable by path, so inputs go
// through the same fopen-based loaders as real files without disk traffic.
#pragma once

#include <cstddef>
#include <cstdint>

// Replaces the memory file's contents with size bytes and returns its path
// ("/proc/self/fd/N"); the path stays the same for the whole process.
const char* fillMemoryFile(const uint8_t* data, size_t size);
