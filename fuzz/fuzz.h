// Shared by the fuzz targets: a scratch folder per process, and a size cap so
// that one small input cannot make the decoder ask for gigabytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kolvik {

// Folder of this process's scratch files, made on first use, removed at exit.
const std::string& fuzzdir();

// Writes data to fuzzdir()/name and returns the path ("" on failure).
std::string fuzzfile(const char* name, const std::uint8_t* data, std::size_t size);

// Would decoding these bytes as an image make a buffer of more than about
// cap pixels, 4 megapixels unless given (all GIF frames counted)?
bool toolarge(const std::uint8_t* data, std::size_t size, std::int64_t cap = std::int64_t{4} << 20);

// Empties both comment slots, as a fresh process starts.
void resetcomments();

}  // namespace kolvik
